"""An imageio v3 plugin for qev files.

imageio has no entry point through which an installed package adds a plugin,
so importing this module registers it::

    import imageio.v3 as iio
    import qevio.imageio  # noqa: F401

    image = iio.imread("frame.qev")
    iio.imwrite("copy.qev", image)

It is then imageio's first choice for the ``.qev`` extension, and imageio
tries it on files of other names too; ``plugin="qev"`` picks it outright.
``imread`` takes the keyword arguments of `qevio.imread` (``dtype``,
``threads``, ...), ``imwrite`` those of `qevio.imencode` (the header fields,
``threads``).
"""

from __future__ import annotations

from typing import Any, Final

import numpy as np
from imageio.config import known_extensions, known_plugins
from imageio.config.extensions import FileExtension
from imageio.config.plugins import PluginConfig
from imageio.core.request import URI_BYTES, URI_FILENAME, InitializationError, IOMode, Request
from imageio.core.v3_plugin_api import ImageProperties, PluginV3

from . import _core
from ._header import Header, read_header
from ._reading import frombuffer, imread
from ._writing import imencode

__all__ = ["QevPlugin"]

PLUGIN_NAME: Final = "qev"
EXTENSION: Final = ".qev"


class QevPlugin(PluginV3):  # type: ignore[misc, unused-ignore]
    """Reads and writes one qev image per file; imageio makes it, not its users.

    Examples
    --------
    >>> import imageio.v3 as iio
    >>> import qevio.imageio
    >>> iio.imread("frame.qev", dtype=np.uint16).shape
    (48, 64)
    >>> iio.immeta("frame.qev")["width"]
    64
    """

    def __init__(self, request: Request) -> None:
        super().__init__(request)
        if request.mode.io_mode == IOMode.read:
            try:
                self._header: Header = read_header(request.get_file())
            except (EOFError, ValueError):
                raise InitializationError("not a qev file") from None
        elif (request.extension or request.format_hint) not in (EXTENSION, None):
            raise InitializationError(f"the qev plugin writes {EXTENSION} files, not {request.extension}")

    def read(self, *, index: Any = 0, **options: Any) -> np.ndarray[Any, Any]:
        if index not in (0, None, Ellipsis):
            raise IndexError(f"a qev file holds one image, not image {index}")
        image: np.ndarray[Any, Any]
        if self.request._uri_type == URI_FILENAME:
            image = imread(self.request.get_local_filename(), **options)
        else:
            image = frombuffer(self.request.get_file().read(), **options)
        return image[np.newaxis] if index is Ellipsis else image

    def iter(self) -> Any:
        yield self.read()

    def write(self, ndimage: Any, **options: Any) -> bytes | None:
        image = np.asarray(ndimage)
        if image.ndim == 3 and image.shape[0] == 1:
            image = image[0]
        encoded = imencode(image, **options)
        if self.request._uri_type == URI_BYTES:
            return bytes(encoded)
        self.request.get_file().write(encoded)
        return None

    def properties(self, index: Any = 0, **options: Any) -> ImageProperties:
        shape = self._header.shape
        dtype = np.dtype(options.get("dtype") or np.int32)
        if index is Ellipsis:
            return ImageProperties(shape=(1, *shape), dtype=dtype, n_images=1, is_batch=True)
        return ImageProperties(shape=shape, dtype=dtype)

    def metadata(self, index: Any = 0, exclude_applied: bool = True) -> dict[str, Any]:
        return {name: getattr(self._header, name) for name in _core.HEADER_FIELDS}


def _register() -> None:
    known_plugins[PLUGIN_NAME] = PluginConfig(name=PLUGIN_NAME, class_name="QevPlugin", module_name=__name__)
    extensions = known_extensions.setdefault(EXTENSION, [])
    for extension in extensions:
        if PLUGIN_NAME not in extension.priority:
            extension.priority.insert(0, PLUGIN_NAME)
    if not extensions:
        extensions.append(FileExtension(name="qev", extension=EXTENSION, priority=[PLUGIN_NAME]))


_register()
