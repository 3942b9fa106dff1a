"""The damage catalogue: what --damage does to the app home's state files between two launches, drawn by file
kind from the seed, so that the same seed and the same files give the same damage."""

import base64
import datetime
import json
import os
import plistlib
import random
import re
import sqlite3
import time

HUGE = 2 * 1024 * 1024
MIB = 1024 * 1024
# Damages by file kind; every kind can also lose its file to a folder, a symlink to /dev/zero or a FIFO.
# impossible-value keeps a value's type and makes it impossible, other-key puts a value or row under another key
# than the one its client writes, bytes-in-value writes random bytes inside a binary value (the file still parses).
PLACE = ["folder", "symlink-zero", "fifo"]
DAMAGES = {
    "plist": ["cut", "random-bytes", "wrong-shape", "foreign-element", "out-of-range", "not-utf8", "huge-value",
              "impossible-value", "other-key", "bytes-in-value"],
    "json": ["cut", "random-bytes", "wrong-shape", "foreign-element", "out-of-range", "not-utf8", "huge-value",
             "impossible-value", "other-key", "bytes-in-value"],
    "sqlite": ["cut", "random-bytes", "damaged-blob", "wrong-type", "huge-value", "impossible-value", "other-key",
               "bytes-in-value"],
    "data": ["cut", "random-bytes", "not-utf8", "huge-value"],
}
SQLITE_DAMAGES = ("damaged-blob", "wrong-type", "huge-value", "impossible-value", "other-key", "bytes-in-value")
# Files no client reads back: the platform's own log, the locks beside the preference files, and the temporary
# file of an atomic write that a kill left behind ("." + name + "." and six random characters; the next write
# makes its own). A file the soak puts in a folder that it made in a file's place (so the folder is not empty)
# is not the app's.
FOLDER_FILLER = ".soak-folder-filler"
NOT_DAMAGED = re.compile(r"(^|/)SystemLog/|\.lock$|\.damaged(-\d+)?$|(^|/)tmp/|/\.soak-folder-filler$"
                         r"|(^|/)\.[^/]+\.[A-Za-z0-9]{6}$")


def file_kind(data):
    if data.startswith(b"SQLite format 3\0"):
        return "sqlite"
    if data.startswith(b"bplist00") or (data.lstrip().startswith(b"<?xml") and b"<plist" in data[:400]):
        try:
            plistlib.loads(data)
            return "plist"
        except Exception:
            return "data"
    if data.lstrip()[:1] in (b"{", b"["):
        try:
            json.loads(data)
            return "json"
        except ValueError:
            pass
    return "data"


def state_files(home):
    """The app home's and its device folder's regular files that the clients read back, as paths relative to the
    seed's folder, sorted."""
    top = os.path.dirname(home)
    found = []
    for root in (home, home + ".device"):
        for folder, dirs, files in os.walk(root):
            dirs.sort()
            for name in files:
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, top)
                if os.path.isfile(path) and not os.path.islink(path) and not NOT_DAMAGED.search(rel):
                    found.append(rel)
    return sorted(found)


def leaves(value, path=()):
    """(path, value) for every scalar in a plist or JSON value, and for every list (with the list itself)."""
    if isinstance(value, dict):
        for key in sorted(value, key=str):
            yield from leaves(value[key], path + (key,))
    elif isinstance(value, list):
        yield path, value
        for i, item in enumerate(value):
            yield from leaves(item, path + (i,))
    else:
        yield path, value


def replace_at(root, path, new):
    if not path:
        return new
    node = root
    for key in path[:-1]:
        node = node[key]
    node[path[-1]] = new
    return root


def out_of_range(rng, value):
    if isinstance(value, bool):
        return rng.choice([-1, 2 ** 40])
    if isinstance(value, (int, float)):
        return rng.choice([-1, -(2 ** 63), 2 ** 63 - 1, float("nan"), float("inf"), -1e300])
    if isinstance(value, (str, bytes)):
        return type(value)()  # an empty identifier
    return -1


# Times as the clients store them: seconds or milliseconds since 1970 from 2001 to 2128.
TIME_UNITS = ((1e9, 5e9, 1), (1e12, 5e12, 1000))
# An identifier: one token of letters, digits and a few separators, with at least one digit, 12 bytes or more.
IDENTIFIER = re.compile(r"^(?=.*[0-9])[0-9A-Za-z_:.+/=-]{12,}$")
YEAR = 365 * 86400


def impossible_number(rng, value):
    """A number of the same type that no client can have written: negative, 0, past 32 or 64 bits, or for a time
    before 1970, after 2100 or far ahead of the device's clock."""
    unit = next((u for low, high, u in TIME_UNITS if low <= abs(value) <= high), None)
    if unit:
        new, what = rng.choice([(-5, "a time before 1970"), (-86400, "a time before 1970"), (0, "the time 0"),
                                (4102444800 + 50 * YEAR, "a time after 2100"),
                                (time.time() + 10 * YEAR, "a time ten years ahead of the clock")])
        new *= unit
    else:
        new, what = rng.choice([(-1, "-1"), (0, "0"), (2 ** 31, "2^31"), (2 ** 32, "2^32"), (2 ** 63 - 1, "2^63-1"),
                                (-(2 ** 63), "-2^63")])
    return (float(new) if isinstance(value, float) else int(new)), what


def impossible_value(rng, value):
    """(new value of the same type, what it is), or None for a value with no impossible form (a bool)."""
    if isinstance(value, bool) or value is None:
        return None
    if isinstance(value, datetime.datetime):
        now = datetime.datetime.now()
        return rng.choice([(datetime.datetime(1969, 12, 31, 23, 59, 59), "a date before 1970"),
                           (datetime.datetime(1901, 1, 1), "a date before 1970"),
                           (datetime.datetime(2150, 1, 1), "a date after 2100"),
                           (now + datetime.timedelta(days=3653), "a date ten years ahead of the clock")])
    if isinstance(value, (int, float)):
        return impossible_number(rng, value)
    if isinstance(value, str):
        if IDENTIFIER.match(value):
            half = len(value) // 2
            return rng.choice([(value[:half], "an identifier of half its length"),
                               (value + value, "an identifier of twice its length"),
                               (value[:half] + "!" + value[half + 1:], "an identifier with a '!' in it"),
                               (value[:half] + " " + value[half + 1:], "an identifier with a space in it"),
                               (value[:half] + "\u00e9" + value[half + 1:], "an identifier with an 'é' in it")])
        return rng.choice([("", "an empty string"), ("y" * MIB, "a 1 MiB string")])
    if isinstance(value, bytes):
        return rng.choice([(b"", "empty data"), (b"\0" * MIB, "1 MiB of zero bytes")])
    return None


def bytes_inside(rng, old):
    """`old` with one to eight bytes inside it replaced by random ones (never all the same as before)."""
    count = min(len(old), rng.choice([1, 2, 4, 8]))
    at = rng.randrange(len(old) - count + 1)
    noise = bytes(rng.randrange(256) for _ in range(count))
    if noise == old[at:at + count]:
        noise = bytes(b ^ 0xff for b in noise)
    return old[:at] + noise + old[at + count:], f"{count} random bytes at byte {at} of {len(old)}"


def base64_value(value):
    """The bytes a string holds as base64 (16 bytes or more), or None."""
    if not isinstance(value, str) or len(value) < 24 or not re.fullmatch(r"[A-Za-z0-9+/]+={0,2}", value):
        return None
    try:
        return base64.b64decode(value, validate=True)
    except ValueError:
        return None


def damage_structured(rng, how, kind, data, fmt):
    """A new content for a plist or JSON file, and what was done. None when the shape gives no hold for `how`."""
    value = plistlib.loads(data) if kind == "plist" else json.loads(data)
    items = list(leaves(value))
    scalars = [(p, v) for p, v in items if not isinstance(v, list)]
    lists = [(p, v) for p, v in items if isinstance(v, list)]
    strings = [(p, v) for p, v in scalars if isinstance(v, str) and v.isascii() and len(v) >= 2]
    if how == "wrong-shape":
        if isinstance(value, dict):
            new, what = [value[k] for k in sorted(value, key=str)], "a list where a dictionary belongs"
        elif isinstance(value, list):
            new, what = {"item": value[:1]}, "a dictionary where a list belongs"
        else:
            new, what = [value], "a list where a single value belongs"
        if kind == "json" and rng.random() < 0.5:
            new, what = rng.choice([("text", "a string"), (12, "a number"), (None, "null")])[0], "JSON of another type"
    elif how == "foreign-element":
        if not lists:
            return None
        path, items_ = rng.choice(lists)
        foreign = "foreign" if items_ and isinstance(items_[0], dict) else {"foreign": 1}
        at = rng.randint(0, len(items_))
        new = replace_at(value, path, items_[:at] + [foreign] + items_[at:])
        what = f"a foreign element at {list(path) + [at]}"
    elif how == "out-of-range":
        if not scalars:
            return None
        path, old = rng.choice(scalars)
        bad = out_of_range(rng, old)
        new, what = replace_at(value, path, bad), f"{list(path)} set to {bad!r}"
    elif how == "huge-value":
        path, _ = rng.choice(scalars) if scalars else ((), None)
        new, what = replace_at(value, path, "x" * HUGE), f"{list(path)} set to a 2 MB text"
    elif how == "impossible-value":
        holds = [(p, v) for p, v in scalars if impossible_value(random.Random(0), v) is not None]
        if not holds:
            return None
        path, old = rng.choice(holds)
        bad, said = impossible_value(rng, old)
        new, what = replace_at(value, path, bad), f"{list(path)} set to {said}"
    elif how == "other-key":
        keyed = [(p, v) for p, v in items if p and isinstance(p[-1], str)]
        if not keyed:
            return None
        path, old = rng.choice(keyed)
        parent = value
        for key in path[:-1]:
            parent = parent[key]
        others = [k for k in (path[-1] + "_", path[-1].swapcase(), "other." + path[-1]) if k not in parent]
        other = rng.choice(others)
        parent[other] = parent.pop(path[-1])
        new, what = value, f"{list(path)} moved under the key {other!r}"
    elif how == "bytes-in-value":
        blobs = [(p, v) for p, v in scalars if isinstance(v, bytes) and v]
        encoded = [(p, base64_value(v)) for p, v in scalars if base64_value(v)]
        if not blobs and not encoded:
            return None
        path, old = rng.choice(blobs or encoded)
        damaged, said = bytes_inside(rng, old)
        if not blobs:
            damaged = base64.b64encode(damaged).decode()
        new, what = replace_at(value, path, damaged), f"{said} inside {list(path)}"
    elif how == "not-utf8":
        if not strings:
            return None
        path, old = rng.choice(strings)
        at = data.find(old.encode())
        if at < 0:
            return None
        cut = at + rng.randrange(len(old))
        return data[:cut] + b"\xff" + data[cut + 1:], f"a byte that is no UTF-8 in {list(path)}"
    else:
        return None
    if kind == "plist":
        try:
            return plistlib.dumps(new, fmt=fmt or plistlib.FMT_XML, sort_keys=False), what
        except (TypeError, OverflowError, ValueError):
            return None
    return json.dumps(new).encode(), what


def damage_sqlite(rng, how, path):
    """Damages one row of the database in place; answers what was done, or None when it has no such row."""
    if any(os.path.exists(path + s) for s in ("-journal", "-wal")):
        return None  # opening it here would roll the journal back, which is the app's own job
    db = sqlite3.connect(path, isolation_level=None)
    try:
        tables = [r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name")]
        cells = []
        for table in tables:
            columns = [r[1] for r in db.execute(f'PRAGMA table_info("{table}")')]
            for rowid, in db.execute(f'SELECT rowid FROM "{table}" ORDER BY rowid LIMIT 50'):
                for column in columns:
                    cells.append((table, rowid, column))
        if not cells:
            return None
        if how == "damaged-blob":
            blobs = [c for c in cells if db.execute(f'SELECT typeof("{c[2]}") FROM "{c[0]}" WHERE rowid=?',
                                                    (c[1],)).fetchone()[0] == "blob"]
            if not blobs:
                return None
            table, rowid, column = rng.choice(blobs)
            old = db.execute(f'SELECT "{column}" FROM "{table}" WHERE rowid=?', (rowid,)).fetchone()[0]
            if old and rng.random() < 0.5:
                new, what = old[:rng.randrange(len(old))], "cut"
            else:
                new, what = bytes(rng.randrange(256) for _ in range(max(1, len(old or b"")))), "random bytes"
        elif how == "bytes-in-value":
            blobs = [c for c in cells if db.execute(f'SELECT typeof("{c[2]}") = "blob" AND length("{c[2]}") > 0 '
                                                    f'FROM "{c[0]}" WHERE rowid=?', (c[1],)).fetchone()[0]]
            if not blobs:
                return None
            table, rowid, column = rng.choice(blobs)
            old = db.execute(f'SELECT "{column}" FROM "{table}" WHERE rowid=?', (rowid,)).fetchone()[0]
            new, what = bytes_inside(rng, old)
        elif how == "impossible-value":
            table, rowid, column = rng.choice(cells)
            old = db.execute(f'SELECT "{column}" FROM "{table}" WHERE rowid=?', (rowid,)).fetchone()[0]
            made = impossible_value(rng, old)
            if made is None:
                return None
            new, what = made
        elif how == "other-key":
            keys = [c for c in cells if c[2] in key_columns(db, c[0])]
            if not keys:
                return None
            table, rowid, column = rng.choice(keys)
            old = db.execute(f'SELECT "{column}" FROM "{table}" WHERE rowid=?', (rowid,)).fetchone()[0]
            if isinstance(old, str):
                new = rng.choice([old + "-other", "other." + old, old.upper() if old != old.upper() else old.lower()])
            elif isinstance(old, int):
                new = old + rng.choice([1, 1000, -1])
            else:
                return None
            what = f"a key moved to {new!r}"
        else:
            table, rowid, column = rng.choice(cells)
            old = db.execute(f'SELECT "{column}" FROM "{table}" WHERE rowid=?', (rowid,)).fetchone()[0]
            if how == "huge-value":
                new, what = "x" * HUGE, "a 2 MB text"
            elif isinstance(old, (bytes, str)):
                new, what = rng.choice([(-7, "an integer"), (1.5e300, "a real")])
            elif isinstance(old, (int, float)):
                new, what = rng.choice([("text", "a text"), (b"\xff\x00", "a blob")])
            else:
                new, what = "text", "a text"
        db.execute(f'UPDATE "{table}" SET "{column}"=? WHERE rowid=?', (new, rowid))
        if how == "other-key":
            return f"{table}.{column} of row {rowid}: {what}"
        return f"{table}.{column} of row {rowid} set to {what}"
    except sqlite3.DatabaseError:
        return None
    finally:
        db.close()


def key_columns(db, table):
    """The columns that key a table's rows: its primary key and those of its unique indexes, else app_id, name or
    key where it has them."""
    info = list(db.execute(f'PRAGMA table_info("{table}")'))
    keys = {r[1] for r in info if r[5]}
    for index in db.execute(f'PRAGMA index_list("{table}")'):
        if index[2]:  # unique
            keys |= {r[2] for r in db.execute(f'PRAGMA index_info("{index[1]}")')}
    return keys or {r[1] for r in info if r[1] in ("app_id", "name", "key")}


def damage_file(rng, path, how=None):
    """Damages one file; answers (damage, what was done). The damage is drawn from the catalogue for the file's
    kind unless `how` is given; a damage with no hold in this file falls back to random bytes."""
    with open(path, "rb") as f:
        data = f.read()
    kind = file_kind(data)
    how = how or rng.choice(DAMAGES[kind] + PLACE)
    if how in PLACE:
        os.remove(path)
        if how == "folder":
            os.mkdir(path)
            open(os.path.join(path, FOLDER_FILLER), "w").close()
            return how, "a folder in its place"
        if how == "symlink-zero":
            os.symlink("/dev/zero", path)
            return how, "a symlink to /dev/zero in its place"
        os.mkfifo(path)
        return how, "a FIFO in its place"
    result = None
    if kind in ("plist", "json") and how in DAMAGES[kind][2:]:
        fmt = plistlib.FMT_BINARY if data.startswith(b"bplist00") else plistlib.FMT_XML
        result = damage_structured(rng, how, kind, data, fmt if kind == "plist" else None)
    elif kind == "sqlite" and how in SQLITE_DAMAGES:
        what = damage_sqlite(rng, how, path)
        if what:
            return how, what
    elif how == "not-utf8":
        at = rng.randrange(len(data) + 1)
        result = data[:at] + b"\xff\xfe" + data[at:], f"bytes that are no UTF-8 at byte {at}"
    elif how == "huge-value":
        result = data + b"x" * HUGE, "2 MB appended"
    if how == "cut":
        at = rng.randrange(len(data)) if data else 0
        result = data[:at], f"cut at byte {at} of {len(data)}"
    if result is None:
        how = "random-bytes"
        start = rng.randrange(len(data)) if data else 0
        count = min(len(data) - start, rng.choice([1, 8, 64, len(data)])) or 16
        noise = bytes(rng.randrange(256) for _ in range(count))
        result = data[:start] + noise + data[start + count:], f"{count} random bytes at byte {start}"
    with open(path, "wb") as f:
        f.write(result[0])
    return how, result[1]


def damage_home(seed, number, home):
    """Damages one to three of the state files before launch `number` of `seed`; the same files give the same
    damage. Answers the damages as dicts (path relative to the seed's folder, damage, what was done, and for a
    plist or JSON file that still reads whole after it, the paths of the values it changed or removed)."""
    rng = random.Random(f"damage {seed} {number}")
    files = state_files(home)
    top = os.path.dirname(home)
    done = []
    for rel in rng.sample(files, min(len(files), rng.choice([1, 1, 2, 3]))):
        path = os.path.join(top, rel)
        aside = set_aside_copies(path)
        with open(path, "rb") as f:
            before = f.read()
        how, what = damage_file(rng, path)
        damage = {"path": rel, "damage": how, "what": what, "aside_before": sorted(aside)}
        changed = changed_values(before, path)
        if changed is not None:
            damage["changed"] = changed
        done.append(damage)
    return done


def changed_values(before, path):
    """The paths (lists of keys and indexes) of the values that the damage of a plist or JSON file changed or
    removed, where the file at `path` still reads whole as the same kind after it; None where it does not.
    Random bytes may change a key's name: the value is then under another key, which the damage's text does not
    say."""
    kind = file_kind(before)
    if kind not in ("plist", "json") or os.path.islink(path) or not os.path.isfile(path):
        return None
    with open(path, "rb") as f:
        after = f.read()
    if file_kind(after) != kind:
        return None
    load = plistlib.loads if kind == "plist" else json.loads
    old, new = (dict(leaves(load(data))) for data in (before, after))
    return [list(p) for p in old if p not in new or new[p] != old[p]]


def set_aside_copies(path):
    """The names of the copies of `path` set aside so far (<name>.damaged, <name>.damaged-2, ...)."""
    parent, name = os.path.split(path)
    if not os.path.isdir(parent):
        return set()
    return {n for n in os.listdir(parent) if n.startswith(name + ".damaged")}

