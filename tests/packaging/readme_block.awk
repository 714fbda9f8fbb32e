# Prints the first fenced block of language `lang` in a Markdown file that holds `text` (the first
# block of that language when text is empty).
#   awk -v lang=<language> -v text=<text> -f readme_block.awk README.md
$0 == "```" lang && !done { inside = 1; body = ""; next }
inside && $0 == "```" {
    inside = 0
    if (text == "" || index(body, text)) { printf "%s", body; done = 1 }
    next
}
inside { body = body $0 "\n" }
