# SPDX-FileCopyrightText: The RylUtilsCore authors
# SPDX-License-Identifier: MIT
"""The README's Python scripts, as they stand there, on a recording of the tool and on a simulated line."""

import re
import subprocess
import sys

import pytest

import rylutils
from conftest import SOURCE_DIR


def readme_scripts():
    text = (SOURCE_DIR / "README.md").read_text(encoding="utf-8")
    section = re.search(r"^## Python module\n(.*?)^## ", text, re.M | re.S).group(1)
    blocks = re.findall(r"^```python\n(.*?)^```", section, re.M | re.S)
    return {re.match(r"# (\S+\.py):", block).group(1): block for block in blocks}


@pytest.fixture
def scripts(tmp_path):
    found = readme_scripts()
    assert set(found) == {"read_recording.py", "watch_line.py"}
    for name, code in found.items():
        (tmp_path / name).write_text(code)
    return tmp_path


def test_read_recording_script(tool, scripts, tmp_path, capture):
    (tmp_path / "capture.bin").write_bytes(capture)
    recording = tmp_path / "capture.pcapng"
    subprocess.run([tool, "scan", str(tmp_path / "capture.bin"), "--record", str(recording)], capture_output=True,
                   timeout=60)
    out = subprocess.run([sys.executable, str(scripts / "read_recording.py"), str(recording)],
                         capture_output=True, text=True, check=True, timeout=60).stdout.splitlines()
    stream = rylutils.TelegramStream()
    values = [v for v in stream.feed(capture) + stream.finish() if v.is_telegram]
    assert len(out) == len(values)
    assert out[0].split() == ["3", "inbound", "id=0x123", "payload=11", "22"]
    assert "      37  error    Checksum error" in out


def test_watch_line_script(simulate, scripts):
    simulator = simulate("--count", "100", "--rate", "100", "--seed", "9")  # outlasts the script's start
    result = subprocess.run([sys.executable, str(scripts / "watch_line.py"), simulator.path],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == f"watching {simulator.path} at 115200 8N1"
    assert lines[-1] == "line ended: the line hung up"
    assert any(line.startswith("id=0x") for line in lines)
