# Types of the compiled module, for type checkers only: the runtime signature
# shows the path as "str", but bytes and bytearray paths are accepted too.
import numpy

def qevreader(
    path: str | bytes | bytearray, /
) -> tuple[dict[str, int], numpy.ndarray[tuple[int], numpy.dtype[numpy.int32]]]:
    """Reads one image file: its header fields and its pixels, flat and row-major.

    Reshape the pixels with pixels.reshape(header["height"], header["width"]).
    """
