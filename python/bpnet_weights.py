"""Saves a trained network as a bpnet weights file, which Java reads with Network.load.

The network: two torch.nn.Linear layers, each followed by the logistic sigmoid.

    import torch
    from bpnet_weights import save_bpnet

    model = torch.nn.Sequential(torch.nn.Linear(n_input, n_hidden), torch.nn.Sigmoid(),
                                torch.nn.Linear(n_hidden, n_output), torch.nn.Sigmoid())
    ...  # train
    save_bpnet("model.npz", model[0], model[2])   # bias=False layers get zero biases

    // Java
    try (Network net = Network.load(Path.of("model.npz"))) { ... }

The file is NumPy's .npz with four float32 arrays in nn.Linear's layout: hidden.weight
(n_hidden x n_input), hidden.bias, output.weight (n_output x n_hidden), output.bias.

Keras: a Dense layer's kernel is n_in x n_out, the transpose of nn.Linear's weight. For two Dense
layers with activation="sigmoid":

    (w1, b1), (w2, b2) = hidden_dense.get_weights(), output_dense.get_weights()
    numpy.savez("model.npz", **{"hidden.weight": w1.T, "hidden.bias": b1,
                                "output.weight": w2.T, "output.bias": b2})
"""
import numpy as np


def save_bpnet(path, hidden, output):
    """Writes the two nn.Linear layers (hidden, then output) to path as a bpnet weights file.

    The file is written at path exactly, whatever its suffix (np.savez would add ".npz" to a
    name without it, and Java would then look for the file by the name given). A layer made with
    bias=False is saved with zero biases. Returns path.
    """
    if hidden.out_features != output.in_features:
        raise ValueError(f"the output layer takes {output.in_features} inputs, the hidden layer "
                         f"gives {hidden.out_features}")
    arrays = {}
    for name, layer in (("hidden", hidden), ("output", output)):
        weight = layer.weight.detach().cpu().numpy().astype(np.float32)
        arrays[name + ".weight"] = weight
        arrays[name + ".bias"] = (np.zeros(weight.shape[0], np.float32) if layer.bias is None
                                  else layer.bias.detach().cpu().numpy().astype(np.float32))
    with open(path, "wb") as f:
        np.savez(f, **arrays)
    return path
