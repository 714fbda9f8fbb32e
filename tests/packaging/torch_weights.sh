#!/bin/sh
# A model trained in PyTorch (Debian's python3-torch, for /usr/bin/python3), exported with
# python/bpnet_weights.py, loaded with Network.load: outputs within 1e-5 of PyTorch's own, in
# float32 and float64 files; what Java saves, NumPy reads back bit for bit.
#   torch_weights.sh <javac> <java> <bpnet-all.jar> <scratch folder>
# Exit status 77 (skipped, with a SKIPPED line) when /usr/bin/python3 has no torch.
set -eu
javac=$1 java=$2 jar=$3 work=$4
here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3
export PYTHONDONTWRITEBYTECODE=1 # no __pycache__ in the source tree
if ! "$python" -c "__import__('torch'), __import__('numpy')" 2>/dev/null; then
    echo "SKIPPED: $python has no torch or numpy; install python3-torch" \
        "(scripts/deps.sh --test as root does)"
    exit 77
fi
rm -rf "$work"
mkdir -p "$work/classes"
"$python" "$here/torch/model.py" export "$here/../../python" "$work"
"$javac" -d "$work/classes" -cp "$jar" "$here/torch/TorchCompare.java"
"$java" -cp "$jar:$work/classes" TorchCompare "$work"
"$python" "$here/torch/model.py" check "$work"
