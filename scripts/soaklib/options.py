"""Options and plans: the soak's command line, and what each seed's launches do (their scripts, crashes, kills,
home paths, clocks and the back end's faults), drawn from the seed alone so that a seed replays the same."""

import argparse
import json
import os
import random
import re
import shlex
import signal

HOSTS = ["portal.example.test", "docs.portal.example.test", "www.example.test", "push.example.test",
         "measurement.example.test", "logs.example.test", "iid.example.test", "settings.example.test",
         "api.example.test", "events.example.test", "reports.example.test", "beta.example.test"]
BUNDLE_ID = "test.example.portal"
PLAYER_ID = "5f1c2b3a-acce-4ba7-8c11-0a1b2c3d4e5f"
CRASHES = {"segv": signal.SIGSEGV, "abort": signal.SIGABRT, "exception": signal.SIGABRT, "trap": signal.SIGILL}
WAITS = [1, 2, 5, 15, 31, 70, 600, 1800, 3600, 4 * 3600, 86400, 3 * 86400]
PAGES = ["/help", "/intranet/news", "/login?ignore_ntlm=1/", "https://docs.portal.example.test/guide",
         "https://www.example.test/elsewhere"]
# The last launch of --damage and --kill: an hour in the background and a day, so every client uploads.
SETTLE = ["wait 5", "background", "wait 3600", "foreground", "wait 86400", "wait 15", "quit"]
# Bounds for one launch of --damage and --kill: its time (a launch takes seconds) and its peak resident memory
# (the sanitizer build's launches stay well under half of it).
LAUNCH_TIMEOUT = 90
MEMORY_KIB = 1536 * 1024


def generate(seed):
    """The launches of one seed: a list of dicts with the script lines, the crash that ends it (or None) and the
    notifications tapped in it."""
    rng = random.Random(seed)
    launches = []
    count = rng.randint(3, 5)
    previous_crashed = False
    next_id = 0
    for number in range(count):
        lines, tapped, pushed = [], [], []
        in_background = False
        reachable = True
        for _ in range(rng.randint(4, 18)):
            kind = rng.choices(
                ["page", "push", "tap", "link", "cycle", "reachability", "wait", "state", "alert"],
                weights=[5, 3, 3, 2, 5, 1, 3, 1, 1])[0]
            if kind == "page":
                verb = rng.choice(["click", "go", "click", "back", "refresh", "window-open", "window-close"])
                if verb in ("back", "refresh", "window-close"):
                    lines.append(verb)
                else:
                    page = rng.choice(PAGES)
                    if not page.startswith("https:"):
                        page = "https://portal.example.test" + page
                    lines.append(f"{verb} {page}")
            elif kind in ("push", "tap"):
                next_id += 1
                nid = f"s{seed}-{number}-{next_id}"
                payload = {"aps": {"alert": f"Soak {next_id}"}, "custom": {"i": nid}}
                if rng.random() < 0.3:
                    payload["aps"]["badge"] = rng.randint(1, 9)
                if rng.random() < 0.3:
                    payload["custom"]["a"] = {"targetUrl": "https://portal.example.test/intranet/news"}
                text = json.dumps(payload, separators=(",", ":"))
                # A tap's open is reported over the network: taps come while the device says it is reachable.
                if kind == "tap" and reachable:
                    lines.append(f"tap {text}")
                    tapped.append(nid)
                    in_background = False
                else:
                    lines.append(f"push {text}")
                    pushed.append(nid)
            elif kind == "link":
                lines.append("link " + rng.choice(["https://portal.example.test/help",
                                                   "https://portal.example.test/intranet/news"]))
            elif kind == "cycle":
                lines.append("foreground" if in_background else "background")
                in_background = not in_background
            elif kind == "reachability":
                reachable = not reachable
                lines.append("reachability " + ("on" if reachable else "off"))
            elif kind == "wait":
                lines.append(f"wait {rng.choice(WAITS)}")
            elif kind == "state":
                lines.append("state")
            else:
                lines.append(rng.choice(["alert Saved!", "confirm Sure?"]))
                lines.append("answer " + rng.choice(["OK", "Cancel"]))
        if in_background and rng.random() < 0.5:
            lines.append("foreground")
        if not reachable:
            lines.append("reachability on")
        # The launch after a crash sends its report and quits normally; the last launch quits too.
        crash = None
        if not previous_crashed and number < count - 1 and rng.random() < 0.4:
            crash = rng.choice(sorted(CRASHES))
            lines.append(f"crash {crash}")
        else:
            lines.append("quit")
        previous_crashed = crash is not None
        launches.append({"lines": lines, "crash": crash, "tapped": tapped, "pushed": pushed,
                         "waited": sum(int(l.split()[1]) for l in lines if l.startswith("wait "))})
    return launches



# Moments a launch may be killed at: the n-th time a file whose path (relative to the seed's folder) matches
# appears or is renamed into place.
MOMENTS = {
    "package": r"/(events|v3/(active|prepared|processing))/[^/]+$|DAVZarezuveLogger/.*/[^/]+$",
    "key pair": r"VedudoduInstanceID/.*keypair.*\.plist$|keychain\.plist$",
    "record": r"\.vzrrecord(\.gz)?$|/crash_metadata$",
    "journal": r"razoza-app-measurement\.sql-(journal|wal)$",
    "preferences": r"Library/Preferences/[^/]+\.plist$|VZRUserDefaults\.plist$",
    "settings": r"settings\.json$",
}


def plan_kills(seed, launches):
    """With --kill: some launches that neither crash nor come last are killed, at a seeded moment or when a named
    file appears. Sets launch["kill"] to None, {"after": seconds} or {"on": moment, "nth": n}."""
    rng = random.Random(f"kill {seed}")
    for number, launch in enumerate(launches):
        launch["kill"] = None
        if launch["crash"] or number == len(launches) - 1 or rng.random() < 0.35:
            continue
        if rng.random() < 0.4:
            launch["kill"] = {"after": round(rng.uniform(0.3, 6.0), 2)}
        else:
            launch["kill"] = {"on": rng.choice(sorted(MOMENTS)), "nth": rng.choice([1, 1, 2, 3])}


def plan_home_links(seed, launches):
    """With --damage, a seeded share of seeds runs every launch through a path with a symbolic link in it (one at
    the home's parent, or one at the folder above that), and some switch between the real and the linked path
    from one launch to the next. Sets launch["home_link"] to None, "parent" or "above"."""
    rng = random.Random(f"home link {seed}")
    way = rng.choices(["none", "parent", "above", "switch"], weights=[6, 1, 1, 2])[0]
    linked = rng.random() < 0.5
    for launch in launches:
        if way == "switch":  # the real path and a linked one by turns
            launch["home_link"] = rng.choice(["parent", "above"]) if linked else None
            linked = not linked
        else:
            launch["home_link"] = None if way == "none" else way

# --flaky-server: the share of each route's requests that devserver sheds until the last launch, by seed.
FAULT_RATES = [0.15, 0.3, 0.5]


def fault_rate(seed):
    return random.Random(f"faults {seed}").choice(FAULT_RATES)


def plan(seed, damage=False, kill=False, flaky=False):
    """The launches of a seed in the given modes. With --damage, --kill or --flaky-server a last launch follows
    that leaves time for every client's uploads (after an hour in the background and a day), to show that none
    stopped for good; with --flaky-server, devserver is sound again for it."""
    launches = generate(seed)
    if damage or kill or flaky:
        launches.append({"lines": list(SETTLE), "crash": None, "tapped": [], "pushed": [], "settle": True,
                         "waited": sum(int(l.split()[1]) for l in SETTLE if l.startswith("wait "))})
    for launch in launches:
        launch.setdefault("kill", None)
        launch["home_link"] = None
        launch["clock_back"] = 0
    if damage or kill or flaky:
        plan_clock(seed, launches)
    if kill:
        plan_kills(seed, launches)
    if damage:
        plan_home_links(seed, launches)
    return launches


# The device's clock set back between launches (any of the three modes): before a seeded share of the launches
# that are neither the first nor the last, by one to three days, or now and then by more than a year; that
# launch's clock starts that far behind the real one (portal-app reads PORTAL_APP_CLOCK_OFFSET), and the next
# starts from the real clock again (the clock set right). Stored times are then ahead of the clock.
CLOCK_BACK_SHARE = 0.3
CLOCK_BACK_DAYS = (1, 3)
CLOCK_BACK_FAR = 0.2  # of the set-backs, the share of more than a year
CLOCK_BACK_FAR_DAYS = (366, 400)


def plan_clock(seed, launches):
    """Sets launch["clock_back"]: the seconds the launch's clock starts behind the real one (0 for none)."""
    rng = random.Random(f"clock {seed}")
    for number, launch in enumerate(launches):
        launch["clock_back"] = 0
        if number == 0 or number == len(launches) - 1 or rng.random() >= CLOCK_BACK_SHARE:
            continue
        days = CLOCK_BACK_FAR_DAYS if rng.random() < CLOCK_BACK_FAR else CLOCK_BACK_DAYS
        launch["clock_back"] = rng.randint(days[0] * 86400, days[1] * 86400)


def clock_offset(launch):
    """Seconds the launch's clock started from the real one: 0, or negative where it was set back."""
    return -launch.get("clock_back", 0)


def clock_back_text(seconds):
    return f"{seconds} s ({seconds / 86400:.1f} days)"


# The checks a seed is judged by, as --known names them.
CHECKS = ["status", "sanitizer", "reports", "first-open", "rate", "decode", "opens", "memory", "damage", "identity",
          "duplicate", "stopped", "silent", "backoff", "delivered", "clock"]
MAX_JOBS = 16
# A seed is what devserver's --faults takes: a whole number of 64 bits.
MAX_SEED = 2 ** 64 - 1
# How long one launch of a mode may run, in seconds: a launch takes seconds, and a day is past any machine's
# slowness.
MAX_LAUNCH_TIMEOUT = 86400


class Refused(Exception):
    """A command line the soak does not run: the message says which option is wrong (exit status 2)."""


def whole_number(text):
    """A count or a seed as the command line gives it: ASCII digits, with a sign (a negative one is refused by
    its range, naming the option); no spaces, underscores or digits of other scripts."""
    if not re.fullmatch(r"-?[0-9]+", text):
        raise argparse.ArgumentTypeError(f"\"{text}\" is no whole number")
    return int(text)


def parse(argv, default_bundle):
    """The options of a command line; raises Refused for one that is wrong, before anything is built or run."""
    parser = argparse.ArgumentParser(prog="soak", add_help=False)
    parser.add_argument("--seeds", type=whole_number)
    parser.add_argument("--start", type=whole_number)
    parser.add_argument("--seed", type=whole_number)
    parser.add_argument("--show", action="store_true")
    parser.add_argument("--damage", action="store_true")
    parser.add_argument("--kill", action="store_true")
    parser.add_argument("--flaky-server", action="store_true")
    parser.add_argument("--jobs", type=whole_number, default=1)
    parser.add_argument("--launch-timeout", type=whole_number)
    parser.add_argument("--build")
    parser.add_argument("--app")
    parser.add_argument("--devserver")
    parser.add_argument("--decoder")
    parser.add_argument("--bundle")
    parser.add_argument("--known", action="append", default=[], choices=CHECKS)
    parser.add_argument("--help", "-h", action="store_true")
    try:
        args = parser.parse_args(argv)
    except SystemExit:
        raise Refused(None)  # argparse said what was wrong
    if args.help:
        return args
    if (args.seeds is None) == (args.seed is None):
        raise Refused("give --seeds N (N at least 1) or --seed S")
    if args.seed is not None and not 0 <= args.seed <= MAX_SEED:
        raise Refused(f"--seed takes a seed from 0 to {MAX_SEED}, not {args.seed}")
    if args.seed is not None and args.start is not None:
        raise Refused("--start goes with --seeds (the first of the seeds), not with --seed")
    if args.start is None:
        args.start = 1
    if not 0 <= args.start <= MAX_SEED:
        raise Refused(f"--start takes a seed from 0 to {MAX_SEED}, not {args.start}")
    if args.seeds is not None and args.seeds < 1:
        raise Refused(f"--seeds takes at least 1 seed, not {args.seeds}")
    if args.seeds is not None and args.start + args.seeds - 1 > MAX_SEED:
        raise Refused(f"--seeds {args.seeds} from seed {args.start} goes past the last seed, {MAX_SEED}")
    if not 1 <= args.jobs <= MAX_JOBS:
        raise Refused(f"--jobs takes 1 to {MAX_JOBS} seeds side by side, not {args.jobs}")
    if args.launch_timeout is None:
        args.launch_timeout = LAUNCH_TIMEOUT
    elif not (args.damage or args.kill or args.flaky_server):
        raise Refused("--launch-timeout bounds the launches of a mode: give it with --damage, --kill or "
                      "--flaky-server")
    elif not 1 <= args.launch_timeout <= MAX_LAUNCH_TIMEOUT:
        raise Refused(f"--launch-timeout takes 1 to {MAX_LAUNCH_TIMEOUT} seconds (how long one launch of a mode may "
                      f"run), not {args.launch_timeout}")
    given = {"--app": args.app, "--devserver": args.devserver, "--decoder": args.decoder}
    for option, path in given.items():
        if path == "":
            raise Refused(f"{option} names no program")
    if any(given.values()) and not all(given.values()):
        raise Refused("give --app, --devserver and --decoder together, or none of them (the soak then builds them)")
    for option, path in given.items():
        if path and not (os.path.isfile(path) and os.access(path, os.X_OK)):
            raise Refused(f"{option} {path}: no program there that can be run")
    if args.build is not None:
        if all(given.values()):
            raise Refused("give --build or the three programs (--app, --devserver, --decoder), not both")
        if not args.build:
            raise Refused("--build names no folder")
        parent = os.path.dirname(os.path.abspath(args.build))
        if os.path.lexists(args.build) and not os.path.isdir(args.build):
            raise Refused(f"--build {args.build}: there is something there that is no folder")
        if not os.path.isdir(parent):
            raise Refused(f"--build {args.build}: its folder {parent} does not exist")
    if args.bundle is None:
        args.bundle = default_bundle
    elif not os.path.isdir(args.bundle) or not os.path.isfile(os.path.join(args.bundle, "Info.plist")):
        what = "no folder there" if not os.path.isdir(args.bundle) else "a folder without an Info.plist"
        raise Refused(f"--bundle {args.bundle}: {what} (an app bundle is a folder with an Info.plist)")
    return args


def seeds(args):
    """The seeds to run, one at a time as they are needed: --seeds may ask for more than fit in memory as a list."""
    return iter([args.seed]) if args.seed is not None else iter(range(args.start, args.start + args.seeds))


def modes(args):
    """The mode options as the replay line gives them."""
    return ("--damage " if args.damage else "") + ("--kill " if args.kill else "") + \
        ("--flaky-server " if args.flaky_server else "")


def shaping(args, default_bundle):
    """Every other option that shapes a seed's run, so that its replay runs it the same."""
    return (f" --launch-timeout {args.launch_timeout}" if args.launch_timeout != LAUNCH_TIMEOUT else "") + \
        (f" --bundle {shlex.quote(args.bundle)}" if args.bundle != default_bundle else "")


# The build's parallel jobs (PORTAL_JOBS): more than this is no machine's.
MAX_BUILD_JOBS = 1024


def build_jobs(environ, cpus):
    """The build's parallel jobs from PORTAL_JOBS (default: every core); raises Refused for a value that is no
    whole number from 1 to MAX_BUILD_JOBS."""
    text = environ.get("PORTAL_JOBS")
    if text is None or text == "":
        return cpus or 2
    if not text.isascii() or not text.isdigit() or not 1 <= int(text) <= MAX_BUILD_JOBS:
        raise Refused(f"PORTAL_JOBS must be a whole number from 1 to {MAX_BUILD_JOBS} (the build's parallel jobs), "
                      f"not \"{text}\"")
    return int(text)
