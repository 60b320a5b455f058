"""The README's table of environment variables stays whole: every MERVO_* variable
the client reads appears in it."""
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]
READ = re.compile(r'\b(?:getenv|Env)\(\s*"(MERVO_[A-Z0-9_]+)"')


def variables_read():
    names = set()
    for path in (ROOT / "src").rglob("*"):
        if path.suffix in {".cpp", ".h", ".cc"}:
            names.update(READ.findall(path.read_text(encoding="utf-8", errors="replace")))
    return names


def test_every_variable_the_client_reads_is_in_the_readme():
    names = variables_read()
    assert "MERVO_CONFIG_FILE" in names  # the pattern still finds the reads
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    missing = sorted(n for n in names if f"`{n}`" not in readme)
    assert not missing, f"README lacks {missing}"
