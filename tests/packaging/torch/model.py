"""The PyTorch side of torch_weights.sh.

  model.py export <folder of bpnet_weights.py> <work folder>
      trains a small network of two nn.Linear layers with sigmoids, writes it as model32.npz
      (float32, with bpnet_weights.save_bpnet) and model64.npz (float64, its state_dict with
      np.savez_compressed), and the same layers without biases as model-nobias (no suffix),
      and writes cases.txt: first the tolerance of each output, then per line the inputs,
      PyTorch's float32 outputs and its float64 outputs, as exact hexadecimal floats separated
      by " | ".
  model.py check <work folder>
      checks that saved.npz, which Java wrote after loading model32.npz, holds exactly
      model32.npz's arrays, as NumPy reads them; and that model-nobias was written at that name,
      with zero biases.
"""
import copy
import os
import sys

import numpy as np
import torch

N_INPUT, N_HIDDEN, N_OUTPUT = 6, 10, 3
# The table sigmoid's largest error, about 4.8e-6, rounded up.
TABLE_ERROR = 5e-6
# What float32 sums and weights rounded from float64 add.
ROUNDING = 1e-6
NAMES = ["hidden.weight", "hidden.bias", "output.weight", "output.bias"]


class Model(torch.nn.Module):
    """The layers named as bpnet's arrays, so that the state_dict has their names."""

    def __init__(self):
        super().__init__()
        self.hidden = torch.nn.Linear(N_INPUT, N_HIDDEN)
        self.output = torch.nn.Linear(N_HIDDEN, N_OUTPUT)

    def forward(self, x):
        return torch.sigmoid(self.output(torch.sigmoid(self.hidden(x))))


def export(helper_dir, work):
    sys.path.insert(0, helper_dir)
    from bpnet_weights import save_bpnet

    torch.manual_seed(20240601)
    model = Model()
    x = torch.rand(512, N_INPUT)
    target = torch.stack([x[:, 0] * x[:, 1], 0.5 + 0.3 * torch.sin(3 * x[:, 2]),
                          x[:, 3:].mean(1)], 1)
    optimizer = torch.optim.Adam(model.parameters(), lr=0.02)
    first = None
    for _ in range(400):
        optimizer.zero_grad()
        loss = torch.nn.functional.mse_loss(model(x), target)
        loss.backward()
        optimizer.step()
        first = first if first is not None else loss.item()
    print(f"trained: loss {first:.4f} -> {loss.item():.4f}")
    if not loss.item() < first / 4:
        sys.exit("FAILED: the model did not train")

    save_bpnet(f"{work}/model32.npz", model.hidden, model.output)
    # Layers without biases, and a name without the .npz suffix
    hidden, output = (torch.nn.Linear(layer.in_features, layer.out_features, bias=False)
                      for layer in (model.hidden, model.output))
    with torch.no_grad():
        hidden.weight.copy_(model.hidden.weight)
        output.weight.copy_(model.output.weight)
    save_bpnet(f"{work}/model-nobias", hidden, output)
    model64 = copy.deepcopy(model).double()
    np.savez_compressed(f"{work}/model64.npz",
                        **{name: t.numpy() for name, t in model64.state_dict().items()})

    # inputs like the training data, then beyond it: zeros, ones, large values
    cases = torch.cat([torch.rand(200, N_INPUT), torch.zeros(1, N_INPUT),
                       torch.ones(1, N_INPUT), torch.rand(40, N_INPUT) * 12 - 6])
    with torch.no_grad():
        y32 = model(cases)
        y64 = model64(cases.double())
    # The table's error has one sign on each side of 0, so the hidden units' errors need not
    # cancel: each reaches an output through its weight, times the output sigmoid's slope (at
    # most 1/4), and the output's own table error adds to it.
    weight_sums = model.output.weight.detach().double().abs().sum(1)
    tolerances = TABLE_ERROR * (1 + weight_sums / 4) + ROUNDING
    with open(f"{work}/cases.txt", "w") as f:
        f.write("tolerance " + " ".join(float(t).hex() for t in tolerances) + "\n")
        for xs, a, b in zip(cases.tolist(), y32.tolist(), y64.tolist()):
            f.write(" | ".join(" ".join(float(v).hex() for v in part) for part in (xs, a, b))
                    + "\n")


def check(work):
    expected = np.load(f"{work}/model32.npz")
    saved = np.load(f"{work}/saved.npz")
    if sorted(saved.files) != sorted(NAMES):
        sys.exit(f"FAILED: saved.npz holds {saved.files}")
    for name in NAMES:
        a, b = expected[name], saved[name]
        if b.dtype != np.float32 or a.shape != b.shape or not np.array_equal(a, b):
            sys.exit(f"FAILED: {name} in saved.npz is {b.dtype} {b.shape}, not model32.npz's")
    print("saved.npz: NumPy reads the four arrays of model32.npz, float32, bit for bit")
    if os.path.exists(f"{work}/model-nobias.npz"):
        sys.exit("FAILED: save_bpnet added .npz to a name without it")
    nobias = np.load(f"{work}/model-nobias")
    for name in NAMES:
        a = nobias[name]
        if name.endswith(".bias") and not (a.dtype == np.float32 and a.shape == expected[name].shape
                                           and not a.any()):
            sys.exit(f"FAILED: {name} of layers without bias is {a.dtype} {a.shape} {a}")
        if name.endswith(".weight") and not np.array_equal(a, expected[name]):
            sys.exit(f"FAILED: {name} of layers without bias differs from the model's")
    print("model-nobias: written at the name given, with zero biases")


if __name__ == "__main__":
    if sys.argv[1] == "export":
        export(sys.argv[2], sys.argv[3])
    else:
        check(sys.argv[2])
