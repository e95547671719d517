"""The qevio command: what image files hold, and conversions to and from PNG, TIFF and NumPy files.

    qevio info FILE... [--json]
    qevio convert FILE... --to png|tif|tiff|npy [--out-dir DIR | -o OUTPUT]
    qevio encode FILE... [--out-dir DIR | -o OUTPUT] [--bits-per-pixel N]

A FILE may be a folder, which stands for the files in it that the command
reads (``*.qev``; for encode ``*.png``, ``*.tif``, ``*.tiff`` and ``*.npy``),
sorted by name, and with ``-r`` those below it too, whose outputs in
``--out-dir`` keep their subfolders; a glob pattern that no file is named
(quoted, so the shell left it) stands for its matches; ``-`` is standard input,
and ``-o -`` standard output. encode's ``-o`` takes a name ending ``.qev`` (or
a FIFO or device), so that no image of another kind is written over.

Every command takes ``-j N`` (files read, and written, by N threads; one
per processor by default) and
``-q`` (info: nothing printed but errors; convert and encode: no progress bar
and no line per file written). A file that cannot be read or written is
reported with its name on standard error, with what the file looks like when
it is no qev file, and the others are still done; the status is then 1.
Usage mistakes (among them an output folder that does not exist) give status
2. Files and outputs may be URLs (s3://, http://, ...) with the ``remote``
extra (fsspec) and the store's filesystem package; their credentials come
from the environment, as the store's client reads them. PNG needs Pillow
(the ``png`` extra), TIFF needs tifffile (``tiff``), the progress bar tqdm;
the ``cli`` extra brings all three (``pip install pillow tifffile tqdm``).
"""

from qevio.cli.main import main

__all__ = ["main"]
