#!/usr/bin/python3
"""Writes the weights files of WeightsFileTest with NumPy itself, so that the test reads files as
NumPy writes them rather than as the reader's author thinks NumPy does. All hold one 3-2-1
network in nn.Linear's layout (the test's W1, B1, W2, B2):

  float32.npz   np.savez, float32, C order
  float64.npz   np.savez_compressed, float64; W1's values lie between floats and round to W1
  fortran.npz   np.savez, float32, hidden.weight in Fortran order
  versions.npz  .npy headers of format versions 1.0, 2.0 and 3.0 (np.lib.format.write_array)

Run it from anywhere with /usr/bin/python3 and python3-numpy; it rewrites the files beside it.
The files are committed: the test needs no NumPy.
"""
import io
import os
import zipfile

import numpy as np

W1 = np.array([[0.5, -1, 0.25], [2, 0.75, -0.5]], dtype=np.float32)
B1 = np.array([0.125, -0.375], dtype=np.float32)
W2 = np.array([[1.5, -2]], dtype=np.float32)
B2 = np.array([0.0625], dtype=np.float32)


def arrays(w1=W1, b1=B1, w2=W2, b2=B2):
    return {"hidden.weight": w1, "hidden.bias": b1, "output.weight": w2, "output.bias": b2}


def between_floats(w):
    """float64 values an eighth of a float32 ulp off w, by turns above and below: closer to w
    than to its neighbours, also at powers of two (whose ulp below is half the ulp above)."""
    w64 = w.astype(np.float64)
    sign = np.where(np.arange(w.size).reshape(w.shape) % 2 == 0, 1.0, -1.0)
    off = w64 + sign * np.spacing(np.abs(w)).astype(np.float64) / 8
    assert np.all(off != w64) and np.all(off.astype(np.float32) == w)
    return off


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    np.savez(os.path.join(here, "float32.npz"), **arrays())
    np.savez_compressed(os.path.join(here, "float64.npz"), **arrays(
        between_floats(W1), B1.astype(np.float64), W2.astype(np.float64), B2.astype(np.float64)))
    fortran = np.asfortranarray(W1)
    assert not fortran.flags.c_contiguous
    np.savez(os.path.join(here, "fortran.npz"), **arrays(w1=fortran))
    with zipfile.ZipFile(os.path.join(here, "versions.npz"), "w", zipfile.ZIP_STORED) as z:
        versions = [None, (2, 0), (3, 0), (2, 0)]
        for (name, a), version in zip(arrays().items(), versions):
            npy = io.BytesIO()
            np.lib.format.write_array(npy, a, version=version)
            # np.savez's fixed time: the same arrays give the same file
            z.writestr(zipfile.ZipInfo(name + ".npy", (1980, 1, 1, 0, 0, 0)), npy.getvalue())


if __name__ == "__main__":
    main()
