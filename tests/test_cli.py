"""The libqel command: every table format gives the package's networks, the help shows
each default once, and bad invocations stop with one line and the documented status."""

import re
import sys

import numpy as np
import pandas as pd
import pytest

import libqel
from libqel._cli import main

CODES = ["Statement", "Question", "Answer"]

# The command reaches the native module only through unit_networks, which other tests
# cover; its readers (pyarrow, openpyxl) and the plot need not run under the sanitizers.
pytestmark = pytest.mark.unsanitized


@pytest.fixture
def lines(rng):
    """Two meetings of random coded lines; the labels look like numbers in one column."""
    n = 40
    data = pd.DataFrame(
        {
            "meeting": np.repeat(["m1", "m2"], n // 2),
            "speaker": rng.choice(["ann", "bo", "cy"], n),
            "team": rng.choice(["007", "12"], n),  # must stay text, leading zero and all
            "start": np.round(np.sort(rng.uniform(0, 60, n)), 3),
        }
    )
    for code in CODES:
        data[code] = rng.integers(0, 2, n)
    return data


def write(data, path):
    if path.suffix == ".parquet":
        data.to_parquet(path, index=False)
    elif path.suffix == ".xlsx":
        data.to_excel(path, index=False)
    else:
        data.to_csv(path, index=False, sep="\t" if ".tsv" in path.suffixes else ",")
    return path


def run(*args):
    return main([str(a) for a in args])


def read(path):
    """An output table with its unit columns as columns; labels read as text."""
    labels = {"meeting": str, "speaker": str, "team": str}
    if path.suffix == ".parquet":
        return pd.read_parquet(path).reset_index()
    if path.suffix == ".xlsx":
        return pd.read_excel(path, dtype=labels)
    return pd.read_csv(path, dtype=labels, sep="\t" if path.suffix == ".tsv" else ",")


NETWORK_ARGS = [
    "--units",
    "speaker,team",
    "--codes",
    ",".join(CODES),
    "--window",
    "10",
    "--conversation",
    "meeting",
    "--time",
    "start",
]


def package_networks(lines, window=10, **more):
    """What the package gives for NETWORK_ARGS (with another window, or more options)."""
    return libqel.unit_networks(
        lines.astype({"team": str}),
        units=["speaker", "team"],
        codes=CODES,
        window=window,
        conversation="meeting",
        time="start",
        **more,
    )


@pytest.mark.parametrize("table", ["lines.csv", "lines.tsv.gz", "lines.parquet", "lines.xlsx"])
@pytest.mark.parametrize("output", ["nets.csv", "nets.parquet", "nets.tsv", "nets.xlsx"])
def test_every_format_gives_the_package_networks(lines, tmp_path, table, output):
    assert (
        run(
            "networks",
            write(lines, tmp_path / table),
            *NETWORK_ARGS,
            "--weight",
            "product",
            "--keep",
            "meeting",
            "-o",
            tmp_path / output,
        )
        == 0
    )
    expected = package_networks(lines, weight="product")
    expected.insert(
        0,
        "meeting",
        lines.groupby(["speaker", "team"], sort=False)["meeting"]
        .first()
        .reindex(expected.index)
        .to_numpy(),
    )
    got = read(tmp_path / output)
    assert got["team"].astype(str).str.len().max() == 3, "labels must stay text"
    got["team"] = got["team"].astype(str)
    pd.testing.assert_frame_equal(got, expected.reset_index(), check_dtype=False)


@pytest.fixture(scope="module")
def scheduler():
    """The address of a cluster of two worker processes, for --scheduler."""
    pytest.importorskip("distributed")
    from libqel._dask import local_cluster

    with local_cluster(2) as client:
        yield client.scheduler.address


@pytest.mark.parametrize("cluster", [False, True], ids=["here", "on a cluster"])
def test_general_mode_and_the_tensor_listing(lines, tmp_path, capsys, request, cluster):
    """On a cluster, the levels of the tensor are those the workers find."""
    out = tmp_path / "nets.csv"
    route = ["--scheduler", request.getfixturevalue("scheduler")] if cluster else []
    assert (
        run(
            "networks",
            write(lines, tmp_path / "l.csv"),
            *NETWORK_ARGS,
            *route,
            "--ordered",
            "--context",
            "team",
            "--sender",
            "speaker",
            "--set",
            "12,*:window=3",
            "--set",
            "*,ann:weight=2",
            "--show-tensor",
            "-o",
            out,
        )
        == 0
    )
    expected = package_networks(
        lines,
        ordered=True,
        context={"team": "receiver", "speaker": "sender"},
        settings=[(("12", "*"), {"window": 3}), (("*", "ann"), {"weight": 2})],
    )
    np.testing.assert_array_equal(read(out).iloc[:, 2:].to_numpy(), expected.to_numpy())
    listing = capsys.readouterr().out.splitlines()
    assert listing[0].split() == ["flat_index", "team", "speaker", "mode", "value"]
    assert listing[1 + 6].split() == ["6", "007", "ann", "window", "10"]
    assert listing[1 + 7].split() == ["7", "12", "ann", "window", "3"]


@pytest.mark.parametrize(
    "route", [["--n-jobs", "2"], ["--workers", "2"]], ids=["threads", "dask-workers"]
)
def test_parallel_routes_write_the_same_file(lines, tmp_path, route):
    """Threads, or a Dask cluster of worker processes, give the serial file byte for byte."""
    table = write(lines, tmp_path / "l.csv")
    args = [*NETWORK_ARGS, "--weight", "sqrt", "--keep", "meeting"]
    assert run("networks", table, *args, "-o", tmp_path / "serial.csv") == 0
    assert run("networks", table, *args, *route, "-o", tmp_path / "parallel.csv") == 0
    assert (tmp_path / "parallel.csv").read_bytes() == (tmp_path / "serial.csv").read_bytes()


def pieces(lines, folder, suffix, sep=","):
    """The lines in three files cut inside the meetings, whose names sort otherwise as
    text (part.10 < part.2) than as numbers (part.2 < part.10)."""
    folder.mkdir()
    for name, (a, b) in zip(["part.2", "part.10", "part.11"], [(0, 13), (13, 27), (27, None)]):
        piece = lines.iloc[a:b]
        if suffix == ".csv":
            piece.to_csv(folder / f"{name}{suffix}", index=False, sep=sep)
        else:
            write(piece, folder / f"{name}{suffix}")
    return folder


# name: (the table's path, made from the lines and a folder, and the size of a text block)
TABLES = {
    "a folder of Parquet files": (lambda f, d: pieces(f, d, ".parquet"), None),
    "a glob of CSV files": (lambda f, d: pieces(f, d, ".csv") / "part.*.csv", None),
    "a glob of ;-separated files in blocks of 200 bytes": (
        lambda f, d: pieces(f, d, ".csv", sep=";") / "part.1*.csv",
        200,
    ),
    "a folder of Excel files, read here and sent": (lambda f, d: pieces(f, d, ".xlsx"), None),
    "a compressed TSV file, one block": (lambda f, d: write(f, d.parent / "l.tsv.gz"), 200),
    "line breaks in quoted values, which blocks could cut: read whole": (
        lambda f, d: write(f.assign(note="two\nlines, quoted"), d.parent / "q.csv"),
        200,
    ),
}


@pytest.mark.parametrize(("table", "block"), TABLES.values(), ids=TABLES.keys())
def test_cluster_route_reads_folders_and_globs(
    lines, tmp_path, scheduler, monkeypatch, table, block
):
    """On a cluster the workers read the files (or the client, Excel), to the file that the
    pandas route writes from the same files, and from one file of their lines in the
    order of the names as numbers."""
    from libqel import _lazy

    if block:
        monkeypatch.setattr(_lazy, "BLOCK_BYTES", block)
        monkeypatch.setattr(_lazy, "MIN_BLOCK_BYTES", block)
    path = table(lines, tmp_path / "lines")
    files = sorted(path.parent.glob(path.name)) if "*" in path.name else None
    kept = lines.iloc[13:] if files and len(files) == 2 else lines  # part.10, part.11
    args = [*NETWORK_ARGS, "--weight", "sqrt", "--keep", "meeting"]
    outs = {k: tmp_path / f"{k}.csv" for k in ("cluster", "here", "one file")}
    assert run("networks", path, *args, "--scheduler", scheduler, "-o", outs["cluster"]) == 0
    assert run("networks", path, *args, "-o", outs["here"]) == 0
    one = write(kept, tmp_path / "one.csv")
    assert run("networks", one, *args, "-o", outs["one file"]) == 0
    assert outs["cluster"].read_bytes() == outs["here"].read_bytes()
    assert outs["cluster"].read_bytes() == outs["one file"].read_bytes()


@pytest.mark.parametrize(
    ("table", "where"),
    [
        (lambda f, d: write(f, d / "lines.csv"), "on line 31"),
        (lambda f, d: pieces(f, d / "lines", ".csv") / "part.*.csv", "on row 29"),
        (lambda f, d: pieces(f, d / "lines", ".parquet"), "on row 29"),
    ],
    ids=["a file in blocks", "a glob", "a Parquet folder"],
)
def test_cluster_route_names_a_bad_line_as_the_pandas_route(
    lines, tmp_path, scheduler, monkeypatch, capsys, table, where
):
    """Rows read in pieces by the workers keep the numbers that the pandas route gives."""
    from libqel import _lazy

    monkeypatch.setattr(_lazy, "BLOCK_BYTES", 300)
    monkeypatch.setattr(_lazy, "MIN_BLOCK_BYTES", 300)
    bad = lines.astype({"Question": str})  # a column of text, as Parquet stores it
    bad.loc[29, "Question"] = "yes"
    path = table(bad, tmp_path)
    messages = []
    for route in (["--scheduler", scheduler], []):
        assert run("networks", path, *NETWORK_ARGS, *route, "-o", tmp_path / "o.csv") == 1
        messages.append(capsys.readouterr().err.strip())
    here = f"libqel networks: error: code column 'Question' has a non-numeric value 'yes' {where}"
    # Without a cluster the line's position in the table follows; a worker's piece does
    # not know it, and names the conversation instead.
    assert messages[1] == f"{here} (position 29)"
    assert messages[0] in (here, f"{here} (conversation 'm2')")


# name: (the files made in a folder, the table's path in it, the one line)
TABLE_ERRORS = {
    "a glob matching nothing": ({}, "*.csv", "no file matches {d}/*.csv"),
    "a folder of no table": ({"notes.txt": "x"}, ".", "the folder {d} holds no table file"),
    "files of several formats": (
        {"a.csv": "u\n", "b.tsv": "u\n"},
        ".",
        "the folder {d} holds files of several formats (csv, tsv)",
    ),
    "files of other headers": (
        {"a.csv": "u,A\nx,1\n", "b.csv": "A,u\n1,x\n"},
        "*.csv",
        "{d}/b.csv has other columns than {d}/a.csv",
    ),
}


@pytest.mark.parametrize("route", [[], ["--workers", "1"]], ids=["here", "cluster"])
@pytest.mark.parametrize(("files", "table", "message"), TABLE_ERRORS.values(), ids=TABLE_ERRORS)
def test_folders_and_globs_that_do_not_make_a_table(tmp_path, capsys, files, table, message, route):
    """Refused before any cluster starts, as on this machine."""
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    args = ["--units", "u", "--codes", "A", "--window", "1", "--one-conversation"]
    code = run("networks", tmp_path / table, *args, *route, "-o", tmp_path / "o.csv")
    err = capsys.readouterr().err
    assert code == 1 and err.count("\n") == 1, err
    assert message.format(d=tmp_path) in err


def test_plot_draws_one_picture_per_group(lines, tmp_path):
    nets = tmp_path / "nets.parquet"
    table = write(lines, tmp_path / "l.csv")
    assert run("networks", table, *NETWORK_ARGS, "--keep", "meeting", "-o", nets) == 0
    png = tmp_path / "figs" / "groups.png"
    assert run("plot", nets, "--by", "meeting", "--title", "Two meetings", "-o", png) == 0
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize(
    "command", [[], ["networks"], ["plot"]], ids=["libqel", "networks", "plot"]
)
def test_help_shows_each_default_once(command, capsys):
    with pytest.raises(SystemExit) as stop:
        main([*command, "--help"])
    assert stop.value.code == 0
    text = " ".join(capsys.readouterr().out.split())
    assert "(default: None)" not in text and "(default: False)" not in text
    # one entry per option: the text from one option's flags to the next one's
    entries = re.split(r" (?=-{1,2}[a-z][\w-]* [A-Z{]|--[a-z-]+ (?!-))", text)
    assert all(e.count("default") <= 1 for e in entries), entries
    if command == ["networks"]:
        assert "(default: binary)" in text and "--one-conversation" in text


# name: (arguments after the table, file content, exit status, text of the one line)
GOOD = "meeting,speaker,start,A,B\nm1,ann,0,1,0\nm1,bo,1,0,1\n"
BASE = [
    "--units",
    "speaker",
    "--codes",
    "A,B",
    "--window",
    "10",
    "--time",
    "start",
    "--one-conversation",
]
BAD = {
    "missing column": (
        ["--units", "person", "--codes", "A,B", "--one-conversation", "--window", "5"],
        GOOD,
        1,
        "column 'person' (--units) not found in",
    ),
    "negative window": (
        ["--units", "speaker", "--codes", "A,B", "--one-conversation", "--window", "-1"],
        GOOD,
        2,
        "argument --window: must be a finite number of at least 0, not '-1'",
    ),
    "window not a number": (
        ["--units", "speaker", "--codes", "A,B", "--one-conversation", "--window", "ten"],
        GOOD,
        2,
        ("argument --window: must be a number or a duration such as 90s, not 'ten'"),
    ),
    "missing option": (
        ["--units", "speaker", "--codes", "A,B", "--one-conversation"],
        GOOD,
        2,
        "the following arguments are required: --window",
    ),
    "conversation unsaid": (
        ["--units", "speaker", "--codes", "A,B", "--window", "3"],
        GOOD,
        2,
        ("one of the arguments --conversation --one-conversation is required"),
    ),
    "conversation of no column": (
        [*BASE[:-1], "--conversation", ""],
        GOOD,
        2,
        (
            "--conversation names no column: for a table that is one "
            "conversation, give --one-conversation"
        ),
    ),
    "both conversations": (
        [*BASE, "--conversation", "meeting"],
        GOOD,
        2,
        ("argument --conversation: not allowed with argument --one-conversation"),
    ),
    "unknown weight": ([*BASE, "--weight", "cubic"], GOOD, 2, "invalid choice: 'cubic'"),
    "non-numeric code": (
        BASE,
        GOOD.replace("m1,bo,1,0,1", "m1,bo,1,yes,1"),
        1,
        "code column 'A' has a non-numeric value 'yes' on line 3",
    ),
    "empty unit": (
        BASE,
        GOOD.replace("m1,bo", "m1,"),
        1,
        "unit column 'speaker' is empty on line 3",
    ),
    "header only": (BASE, "meeting,speaker,start,A,B\n", 1, "has a header but no lines"),
    "empty file": (BASE, "", 1, "cannot read"),
    "bad setting": (
        [*BASE, "--context", "meeting", "--set", "m1:window"],
        GOOD,
        1,
        "--set 'm1:window' is not LEVELS:weight=X or LEVELS:window=X",
    ),
    "unknown level": (
        [*BASE, "--context", "meeting", "--set", "m9:window=2"],
        GOOD,
        1,
        "context column 'meeting' has no level 'm9'",
    ),
    "no workers": (
        [*BASE, "--workers", "0"],
        GOOD,
        2,
        "argument --workers: expected at least 1, not 0",
    ),
    "bad value on a cluster": (
        [*BASE, "--workers", "1"],
        GOOD.replace("m1,bo,1,0,1", "m1,bo,1,yes,1"),
        1,
        "code column 'A' has a non-numeric value 'yes' on line 3",
    ),
}


@pytest.mark.parametrize("args, content, status, message", BAD.values(), ids=BAD.keys())
def test_bad_invocation_is_one_line_with_its_status(
    tmp_path, capsys, args, content, status, message
):
    table = tmp_path / "lines.csv"
    table.write_text(content)
    try:
        code = run("networks", table, *args, "-o", tmp_path / "out.csv")
    except SystemExit as stop:
        code = stop.code
    err = capsys.readouterr().err
    assert code == status
    assert err.count("\n") == 1 and err.startswith("libqel networks: error: "), err
    assert message in err
    assert not (tmp_path / "out.csv").exists()


# name: (command line, exit status, text of the one line); files that cannot be read
UNREADABLE = {
    "no such file": (["networks", "{d}/none.csv"], 1, "No such file or directory"),
    "not parquet": (["networks", "{d}/junk.parquet"], 1, "cannot read {d}/junk.parquet"),
    "not a workbook": (["networks", "{d}/junk.xlsx"], 1, "cannot read {d}/junk.xlsx"),
    "binary csv": (["networks", "{d}/junk.csv.gz"], 1, "cannot read {d}/junk.csv.gz"),
    "unknown format": (["networks", "{d}/lines.json"], 2, "cannot tell the format of"),
    "unknown output": (
        ["networks", "{d}/junk.csv", "-o", "{d}/n.json"],
        2,
        "cannot tell the format of '{d}/n.json'",
    ),
    "plot of lines": (["plot", "{d}/junk.csv"], 1, "has no 'lines' column"),
    "plot by unknown": (
        ["plot", "{d}/nets.csv", "--by", "room"],
        1,
        "'room' is neither a column nor an index level",
    ),
}


@pytest.mark.parametrize("argv, status, message", UNREADABLE.values(), ids=UNREADABLE.keys())
def test_unreadable_file_is_one_line_with_its_status(tmp_path, capsys, argv, status, message):
    for name in ("junk.parquet", "junk.xlsx", "junk.csv.gz"):
        (tmp_path / name).write_bytes(b"\x00\x01 not this format \xff" * 10)
    (tmp_path / "junk.csv").write_text("a,b\n1,2\n")
    (tmp_path / "nets.csv").write_text("speaker,lines,A & B,self: A,self: B\nann,2,1,0,1\n")
    argv = [a.format(d=tmp_path) for a in argv]
    if "-o" not in argv:
        argv += ["-o", str(tmp_path / ("out.png" if argv[0] == "plot" else "out.csv"))]
    if argv[0] == "networks":
        argv += ["--units", "a", "--codes", "a,b", "--window", "1", "--one-conversation"]
    try:
        code = main(argv)
    except SystemExit as stop:
        code = stop.code
    err = capsys.readouterr().err
    assert code == status
    assert err.count("\n") == 1, err
    assert message.format(d=tmp_path) in err


@pytest.mark.parametrize("table, package", [("l.parquet", "pyarrow"), ("l.xlsx", "openpyxl")])
def test_a_missing_reader_names_the_extra_that_installs_it(
    lines, tmp_path, capsys, monkeypatch, table, package
):
    path = write(lines, tmp_path / table)
    monkeypatch.setitem(sys.modules, package, None)  # import fails as if not installed
    assert run("networks", path, *NETWORK_ARGS, "-o", tmp_path / "n.csv") == 1
    err = capsys.readouterr().err
    assert f"need {package}: pip install 'libqel[io]'" in err and err.count("\n") == 1


@pytest.mark.parametrize(
    "sep, option",
    [(";", []), ("\t", []), ("|", []), (";", ["--sep", ";"]), ("\t", ["--sep", "tab"])],
    ids=["semicolon", "tab", "bar", "semicolon-said", "tab-said"],
)
def test_a_text_file_with_another_separator_gives_the_same_networks(lines, tmp_path, sep, option):
    """The separator is sniffed from the header (checked against the named columns) or said;
    decimal commas in a ';' file are no trap, since numbers are written with points here."""
    lines.to_csv(tmp_path / "comma.csv", index=False)
    lines.to_csv(tmp_path / "other.csv", index=False, sep=sep)
    args = [*NETWORK_ARGS, "--keep", "meeting"]
    assert run("networks", tmp_path / "comma.csv", *args, "-o", tmp_path / "a.csv") == 0
    assert run("networks", tmp_path / "other.csv", *args, *option, "-o", tmp_path / "b.csv") == 0
    assert (tmp_path / "a.csv").read_bytes() == (tmp_path / "b.csv").read_bytes()


def test_a_wrong_separator_is_named_in_the_error(lines, tmp_path, capsys):
    lines.to_csv(tmp_path / "l.csv", index=False, sep=";")
    assert (
        run("networks", tmp_path / "l.csv", *NETWORK_ARGS, "--sep", ",", "-o", tmp_path / "o.csv")
        == 1
    )
    assert "column 'speaker' (--units) not found" in capsys.readouterr().err
    lines.iloc[:, :2].to_csv(tmp_path / "l.csv", index=False, sep=":")
    assert run("networks", tmp_path / "l.csv", *NETWORK_ARGS, "-o", tmp_path / "o.csv") == 1
    assert "give it with --sep" in capsys.readouterr().err


@pytest.mark.parametrize("command", ["networks", "check"])
def test_a_column_missing_under_every_separator_is_named(lines, tmp_path, capsys, command):
    """A ';' file whose text holds commas, and a code it lacks: the code is named, under the
    separator that finds the other columns, rather than a parse error under ','."""
    lines.assign(note="yes, no, maybe").to_csv(tmp_path / "l.csv", index=False, sep=";")
    args = ["--units", "speaker", "--codes", "Statement,Nope", "--time", "start"]
    more = ["--window", "3", "--one-conversation", "-o", tmp_path / "o.csv"]
    assert run(command, tmp_path / "l.csv", *args, *(more if command == "networks" else [])) == 1
    assert capsys.readouterr().err == (
        f"libqel {command}: error: column 'Nope' (--codes) not found in {tmp_path / 'l.csv'}; "
        "its columns are: 'meeting', 'speaker', 'team', 'start', 'Statement', 'Question', "
        "'Answer', 'note'\n"
    )


def test_a_fractional_window_is_kept(lines, tmp_path):
    """--window 2.5 is the package's window 2.5, not 2 (times in whole seconds here, so that
    2 and 2.5 take different lines)."""
    lines["start"] = np.arange(len(lines)) // 2
    table = write(lines, tmp_path / "l.csv")
    got = {}
    for window in ("2", "2.5"):
        args = [a if a != "10" else window for a in NETWORK_ARGS]
        out = tmp_path / f"w{window}.csv"
        assert run("networks", table, *args, "-o", out) == 0
        got[window] = read(out).iloc[:, 2:].to_numpy()
    expected = package_networks(lines, 2.5)
    np.testing.assert_array_equal(got["2.5"], expected.to_numpy())
    assert not np.array_equal(got["2"], got["2.5"])


def test_a_window_as_a_duration_over_date_times(lines, tmp_path):
    lines["start"] = pd.Timestamp("2024-03-01 10:00") + pd.to_timedelta(lines["start"], "s")
    table = write(lines, tmp_path / "l.csv")
    args = [a if a != "10" else "1min" for a in NETWORK_ARGS]
    assert run("networks", table, *args, "-o", tmp_path / "d.csv") == 0
    seconds = [a if a != "10" else "60" for a in NETWORK_ARGS]
    assert run("networks", table, *seconds, "-o", tmp_path / "s.csv") == 0
    assert (tmp_path / "d.csv").read_bytes() == (tmp_path / "s.csv").read_bytes()
    expected = package_networks(lines, "60s")
    np.testing.assert_array_equal(
        read(tmp_path / "d.csv").iloc[:, 2:].to_numpy(), expected.to_numpy()
    )


def test_plot_of_normalised_networks(lines, tmp_path):
    """--normalize draws other means than the raw counts (units of very unequal length)."""
    lines = pd.concat([lines, lines[lines["speaker"] == "ann"].assign(speaker="ann")] * 5)
    nets = tmp_path / "nets.tsv"
    assert run("networks", write(lines, tmp_path / "l.csv"), *NETWORK_ARGS, "-o", nets) == 0
    pictures = {}
    for how in ([], ["--normalize"], ["--normalize", "lines"]):
        png = tmp_path / f"p{len(how)}.png"
        assert run("plot", nets, *how, "-o", png) == 0
        pictures[len(how)] = png.read_bytes()
    assert len(set(pictures.values())) == 3


@pytest.mark.parametrize(
    "said, connection",
    [(["--conversation", "session"], [0.0, 0.0]), (["--one-conversation"], [0.0, 1.0])],
    ids=["by-session", "one"],
)
def test_the_conversation_said_is_the_one_used(tmp_path, said, connection):
    """Two sessions whose times restart: taken apart, no line is ground for the other."""
    table = tmp_path / "l.csv"
    table.write_text("session,who,sec,A,B\nS1,t,0,1,0\nS2,s,5,0,1\n")
    assert (
        run(
            "networks",
            table,
            "--units",
            "who",
            "--codes",
            "A,B",
            "--time",
            "sec",
            "--window",
            "60",
            *said,
            "-o",
            tmp_path / "n.csv",
        )
        == 0
    )
    assert pd.read_csv(tmp_path / "n.csv")["A & B"].tolist() == connection
