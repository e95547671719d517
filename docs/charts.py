"""Draws the performance charts from the results that make bench and make bench-peers write.

Run at every documentation build (docs/conf.py), so the charts always show
what benchmarks/results/ holds; `python docs/charts.py` draws them alone.
A chart whose results file is missing is not drawn.
"""

from __future__ import annotations

import json
import pathlib
import sys
import textwrap

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
from matplotlib.patches import Patch

HERE = pathlib.Path(__file__).resolve().parent
OURS, RAW, PEER = "#1f6fb4", "#9a9a9a", "#e08a2c"
# Charts are drawn narrow, with text large for their width, so that a page shown on a phone,
# which scales them to its width, keeps the text legible: at 5 inches, a point of text is
# about a pixel on a screen 360 pixels wide.
WIDTH_INCHES = 5.2
TEXT, SMALL = 10, 8.5
# A bar more than this many times the next longest is cut at the axis's end, its figure
# written beside it, so that it does not squash every other bar.
OUTLIER = 2.5
# No date or version in the files: the same results draw the same bytes.
PNG_METADATA = {"Software": None}


def machine_text(results: dict) -> str:
    m = results["machine"]
    text = (
        f"{results['date'][:10]}, {m['cpu']}, {m['usable_cores']} cores; load average "
        f"{m['load_average_start']:.1f} to {m['load_average_end']:.1f}; transparent hugepages "
        f"{m['transparent_hugepages']}"
    )
    if m.get("free_page_reporting_order") is not None:
        text += f"; free page reporting on (order {m['free_page_reporting_order']})"
    text += f"; {m['note']}" if m.get("note") else ""
    return "\n".join(textwrap.wrap(text, 80))


def colour(name: str) -> str:
    """The legend's colour of a row: this library's calls, raw reads, writes and copies, or other formats."""
    if "qevio" in name or name.startswith(("qevreader", "imread", "imwrite", "imencode")):
        return OURS
    if name.startswith(("np.", "readinto", "ndarray", "os.write", "memcpy")) or "np.frombuffer" in name:
        return RAW
    return PEER


def axis_end(values: list[float]) -> float:
    """Where the value axis ends: past the longest bar, or, when one bar is an outlier, past
    the next longest, the outlier being cut there."""
    ordered = sorted(values, reverse=True)
    if len(ordered) > 1 and ordered[1] > 0 and ordered[0] > OUTLIER * ordered[1]:
        return ordered[1] * 1.45
    return ordered[0] * 1.18


def bar_chart(rows: list[dict], title: str, note: str, path: pathlib.Path) -> None:
    """Warm and, where a row has one, cold milliseconds of each row: a pair of bars per row."""
    rows = [row for row in rows if row["warm_ms"] is not None]
    cold_too = any(row["cold_ms"] is not None for row in rows)
    figure_height = 2.6 + 0.5 * len(rows)
    figure, axes = plt.subplots(figsize=(WIDTH_INCHES, figure_height), layout="constrained")
    positions = range(len(rows))
    warm = [row["warm_ms"] for row in rows]
    cold = [row["cold_ms"] or 0 for row in rows]
    shades = [colour(row["name"]) for row in rows]
    offset, bar = (0.2, 0.38) if cold_too else (0, 0.6)
    end = axis_end([max(w, c) for w, c in zip(warm, cold)])
    axes.barh([p - offset for p in positions], warm, height=bar, color=shades)
    if cold_too:
        axes.barh([p + offset for p in positions], cold, height=bar, color=shades, alpha=0.45)
        for p, ms in zip(positions, cold):
            if ms > end:
                axes.text(end, p + offset, f"{ms:.0f} ms \u2192 ", va="center", ha="right", fontsize=SMALL)
    for p, ms in zip(positions, warm):
        if ms > end:  # cut: its figure inside the bar's end, and a break mark
            axes.text(
                end,
                p - offset,
                f"{ms:.0f} ms \u2192 ",
                va="center",
                ha="right",
                fontsize=SMALL,
                color="white",
                fontweight="bold",
            )
        else:
            axes.text(ms, p - offset, f" {ms:.1f}", va="center", fontsize=SMALL)
    labels = ["\n".join(textwrap.wrap(row["name"], 26)) for row in rows]
    axes.set_yticks(list(positions), labels, fontsize=SMALL)
    axes.invert_yaxis()
    axes.set_xlim(0, end)
    axes.set_xlabel("ms per read or write (median; shorter is faster)", fontsize=SMALL)
    axes.tick_params(axis="x", labelsize=SMALL)
    axes.set_title("\n".join(textwrap.wrap(title, 48)), fontsize=TEXT)
    handles = [
        Patch(facecolor=OURS, label="libqev"),
        Patch(facecolor=RAW, label="raw reads and writes"),
        Patch(facecolor=PEER, label="other formats"),
    ]
    if cold_too:
        handles += [
            Patch(facecolor="#444444", label="warm: file in the page cache"),
            Patch(facecolor="#444444", alpha=0.45, label="cold: its pages dropped first"),
        ]
    present = {colour(row["name"]) for row in rows}
    handles = [
        h
        for h in handles
        if h.get_label().startswith(("warm", "cold"))
        or h.get_facecolor() in {matplotlib.colors.to_rgba(c) for c in present}
    ]
    # Above the bars, where it hides none of them.
    figure.legend(handles=handles, fontsize=SMALL, loc="outside upper center", ncols=2)
    axes.grid(axis="x", alpha=0.3)
    note_inches = _note(figure, note)
    figure.get_layout_engine().set(rect=(0, note_inches / figure_height, 1, 1 - note_inches / figure_height))
    figure.savefig(path, dpi=150, metadata=PNG_METADATA)
    plt.close(figure)


def sizes_chart(results: dict, path: pathlib.Path) -> None:
    """The first table of make bench: one thread against raw reads, a stream reader and the scalar kernel."""
    cases = [case for case in results["cases"]]
    labels = [f"{case['image']}\n{case['content']}" for case in cases]
    series = (
        ("qev_ms", "libqev.qevreader", OURS),
        ("fromfile_ms", "np.fromfile of raw int32", RAW),
        ("scalar_ms", "qevreader, scalar kernel", "#7fb3e0"),
        ("stream_ms", "value-by-value stream", PEER),
    )
    figure_height = 5.4
    figure, axes = plt.subplots(figsize=(WIDTH_INCHES, figure_height), layout="constrained")
    width = 0.2
    for k, (key, label, shade) in enumerate(series):
        axes.bar(
            [i + (k - 1.5) * width for i in range(len(cases))],
            [case[key] for case in cases],
            width=width,
            color=shade,
            label=label,
        )
    axes.set_yscale("log")
    axes.set_xticks(range(len(cases)), labels, fontsize=SMALL - 1.5)
    axes.tick_params(axis="y", labelsize=SMALL)
    axes.set_ylabel("ms per read (median, log scale)", fontsize=SMALL)
    axes.set_title("One thread, warm page cache,\nby image size and content", fontsize=TEXT)
    axes.legend(fontsize=SMALL, loc="upper left")
    axes.grid(axis="y", alpha=0.3)
    note_inches = _note(figure, machine_text(results))
    figure.get_layout_engine().set(rect=(0, note_inches / figure_height, 1, 1 - note_inches / figure_height))
    figure.savefig(path, dpi=150, metadata=PNG_METADATA)
    plt.close(figure)


def _note(figure, note: str) -> float:
    """Writes the note at the figure's foot; returns the inches its lines take."""
    figure.text(0.01, 0.005, note, fontsize=SMALL - 1.5, va="bottom", color="#555555")
    return 0.18 + 0.13 * (note.count("\n") + 1)


def _ms(value) -> str:
    return "–" if value is None else f"{value:.1f}"


def _ratio(value) -> str:
    return "–" if value is None else f"{value:.2f}"


def markdown_table(results: dict, table: dict) -> str:
    """A table as the benchmark printed it, with the machine it ran on, for a page to include."""
    m = results["machine"]
    lines = [
        f"{table['title']}: median of {results['settings']['rounds']} interleaved rounds, run "
        f"{results['date'][:16].replace('T', ' ')} UTC on {m['cores']} cores ({m['cpu']}), 1-minute load "
        f"average {m['load_average_start']:.1f} when timing began and {m['load_average_end']:.1f} when it "
        f"ended; transparent hugepages {m['transparent_hugepages']}, NumPy's hugepage advice "
        f"{m['numpy_hugepage_advice']} (`NUMPY_MADVISE_HUGEPAGE` "
        f"{'unset' if m['NUMPY_MADVISE_HUGEPAGE'] is None else m['NUMPY_MADVISE_HUGEPAGE']}); NumPy "
        f"{m['numpy']}, Python {m['python']}." + (f" {m['note'][0].upper()}{m['note'][1:]}." if m["note"] else ""),
        "",
        "| contender | B/px | warm ms | /ref | /base | cold ms | /ref | /base |",
        "|---|--:|--:|--:|--:|--:|--:|--:|",
    ]
    for row in table["rows"]:
        size = "–" if row["bytes_per_pixel"] is None else f"{row['bytes_per_pixel']:.2f}"
        lines.append(
            f"| {row['name']} | {size} | {_ms(row['warm_ms'])} | {_ratio(row['warm_ref'])} | "
            f"{_ratio(row['warm_base'])} | {_ms(row['cold_ms'])} | {_ratio(row['cold_ref'])} | "
            f"{_ratio(row['cold_base'])} |"
        )
    lines += [
        "",
        f"/ref: against {table['reference']}; /base: against each row's baseline "
        f"({', '.join(sorted({row['baseline'] for row in table['rows']}))}); ratios are medians of "
        f"per-round ratios.",
        "",
    ]
    return "\n".join(lines)


def cases_and_pool_text(results: dict) -> str:
    """The first table of make bench, its thread-pool line and its peak memory, in Markdown."""
    lines = [
        "| image | content | qevreader ms | np.fromfile ms | qev / fromfile | stream / qev | scalar / qev |",
        "|---|---|--:|--:|--:|--:|--:|",
    ]
    for case in results["cases"]:
        lines.append(
            f"| {case['image']} | {case['content']} | {case['qev_ms']:.1f} | {case['fromfile_ms']:.1f} | "
            f"{case['qev_per_fromfile']:.2f} | {case['stream_per_qev']:.1f} | "
            f"{case['scalar_per_qev']:.2f} |"
        )
    pool = results["pool"]
    lines += [
        "",
        f"A thread pool reading batches of 8 files of 2 megapixels, 1 worker against {pool['workers']} "
        f"(median of {pool['samples']} samples; ms per batch):",
        "",
    ]
    for mode, how in (("kept", "arrays kept to the end of the batch"), ("dropped", "each array dropped as it arrives")):
        for name, label in (("qev", "`libqev.qevreader`"), ("fromfile", "`np.fromfile`")):
            figures = pool[f"{mode} {name}"]
            lines.append(
                f"- {how}, {label}: {figures['one_ms']:.1f} ms on 1 worker, {figures['many_ms']:.1f} ms on "
                f"{pool['workers']}, {figures['speedup']:.2f}x as fast"
            )
    lines += ["", "Peak memory of one read in a fresh process:", ""]
    for entry in results["memory"]:
        lines.append(
            f"- {entry['label']} {entry['content']}: {entry['growth_bytes'] / 2**20:.0f} MiB for an array of "
            f"{entry['array_bytes'] / 2**20:.0f} MiB and a file of {entry['file_bytes'] / 2**20:.0f} MiB"
        )
    return "\n".join(lines) + "\n"


def table_sections(results: dict, stem: str, out_dir: pathlib.Path, drawn: list[pathlib.Path]) -> str:
    """Each table of one results file as a chart (out_dir/<stem>-table-N.png, added to drawn) above its figures."""
    sections = []
    for k, table in enumerate(results["tables"]):
        path = out_dir / f"{stem}-table-{k + 1}.png"
        bar_chart(table["rows"], table["title"], machine_text(results), path)
        drawn.append(path)
        sections.append(table_section(results, table, path))
    return "\n".join(sections)


def table_section(results: dict, table: dict, path: pathlib.Path) -> str:
    """A table's heading, its chart and its figures, in Markdown."""
    title = table["title"] or "table"
    return (
        f"### {title[0].upper()}{title[1:]}\n\n"
        f"```{{image}} /_static/charts/{path.name}\n:alt: {title}\n:width: 100%\n```\n\n"
        + markdown_table(results, table)
    )


def draw_all(results_dir: pathlib.Path, out_dir: pathlib.Path, table_dir: pathlib.Path) -> list[pathlib.Path]:
    """The charts into out_dir, and the tables they show, in Markdown, into table_dir."""
    out_dir.mkdir(parents=True, exist_ok=True)
    table_dir.mkdir(parents=True, exist_ok=True)
    drawn = []
    peers = results_dir / "bench-peers.json"
    if peers.exists():
        results = json.loads(peers.read_text())
        table = results["tables"][0]
        path = out_dir / "peers.png"
        bar_chart(
            table["rows"],
            f"Reading one {results['settings']['size']} 12-bit image into NumPy, and writing it",
            machine_text(results),
            path,
        )
        drawn.append(path)
        (table_dir / "peers.md").write_text(markdown_table(results, table))
    bench = results_dir / "bench.json"
    if bench.exists():
        results = json.loads(bench.read_text())
        path = out_dir / "sizes.png"
        sizes_chart(results, path)
        drawn.append(path)
        (table_dir / "bench-cases.md").write_text(cases_and_pool_text(results))
        # Every table the run printed, each a chart above its figures, so that a table
        # added to the benchmark shows on the page without further work.
        (table_dir / "bench-tables.md").write_text(table_sections(results, "bench", out_dir, drawn))
    # The tables of any further benchmark that writes a results file, the same way.
    sections = [
        table_sections(json.loads(other.read_text()), other.stem, out_dir, drawn)
        for other in sorted(results_dir.glob("*.json"))
        if other.stem not in ("bench", "bench-peers")
    ]
    (table_dir / "more-tables.md").write_text("\n".join(sections))
    return drawn


if __name__ == "__main__":
    root = HERE.parent
    for drawn in draw_all(root / "benchmarks" / "results", HERE / "_static" / "charts", HERE / "_generated"):
        print(drawn, file=sys.stderr)
