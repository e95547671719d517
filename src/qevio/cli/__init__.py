"""The qevio command: what image files hold, and conversions to and from PNG, TIFF and NumPy files.

    qevio info FILE... [--json]
    qevio convert FILE... --to png|tiff|npy [--out-dir DIR | -o OUTPUT]
    qevio encode FILE... [--out-dir DIR | -o OUTPUT]

Every command takes ``-j N`` (files read and written by N threads) and ``-q``.
A file that cannot be read or written is reported with its name on standard
error and the others are still done; the status is then 1. Usage mistakes
give status 2. Files and outputs may be URLs (s3://, http://, ...) with
``libqev[remote]`` and the store's filesystem package; their credentials come
from the environment, as the store's client reads them. PNG needs Pillow
(``libqev[png]``), TIFF needs tifffile (``libqev[tiff]``), the progress bar
tqdm; ``libqev[cli]`` brings all three.
"""

from qevio.cli.main import main

__all__ = ["main"]
