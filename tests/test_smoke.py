import numpy as np
import libqev
from qevfile import encode

def test_roundtrip(tmp_path):
    rng = np.random.default_rng(1)
    img = rng.integers(-2**31, 2**31, size=(37, 41), dtype=np.int64).astype(np.int32)
    p = tmp_path / "a.qev"
    p.write_bytes(encode(img))
    h, px = libqev.qevreader(str(p))
    assert h["width"] == 41
    np.testing.assert_array_equal(px.reshape(37, 41), img)
