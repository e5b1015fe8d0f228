"""The benchmark driver's modules import one another in one direction: the parts measure, the
report's sections render what the parts wrote, and nothing imports back. Read from the sources,
so it needs none of the benchmark packages."""

from __future__ import annotations

import ast
from pathlib import Path

PACKAGE = Path(__file__).resolve().parents[2] / "bench" / "kestrin_bench"
# What every section imports to render; a part that reaches one of them renders.
RENDERING = ("report_common", "plotting")


def _imports() -> dict[str, set[str]]:
    """Each module's bench modules, imported at the top or inside a function."""
    modules = {path.stem for path in PACKAGE.glob("*.py")}
    graph = {}
    for path in PACKAGE.glob("*.py"):
        found = set()
        for node in ast.walk(ast.parse(path.read_text(), str(path))):
            if isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
                names = node.module.split(".")
                if names[0] == "kestrin_bench":
                    found |= ({names[1]} if len(names) > 1 else
                              {alias.name for alias in node.names if alias.name in modules})
            elif isinstance(node, ast.Import):
                found |= {alias.name.split(".")[1] for alias in node.names
                          if alias.name.startswith("kestrin_bench.")}
        graph[path.stem] = found
    return graph


def _reached(graph: dict[str, set[str]], start: str) -> set[str]:
    reached, pending = set(), [start]
    while pending:
        for name in graph.get(pending.pop(), set()) - reached:
            reached.add(name)
            pending.append(name)
    return reached


def test_no_module_reaches_itself_through_its_imports():
    graph = _imports()
    assert len(graph) > 10 and "report" in graph
    circles = sorted(name for name in graph if name in _reached(graph, name))
    assert not circles, {name: sorted(graph[name]) for name in circles}


def test_parts_never_reach_the_report():
    graph = _imports()
    assert all(name in graph for name in RENDERING)
    parts = graph["__main__"] - {"report", *RENDERING}
    assert {"miss_ratio", "speed_change", "shared_tier"} <= parts
    for part in sorted(parts):
        reached = _reached(graph, part) | {part}
        rendering = sorted(name for name in reached if graph[name] & set(RENDERING))
        assert not rendering, (part, rendering)
    assert not graph["report_common"], "the sections' helpers import no section"
