"""Launching: the processes a seed starts (devserver, each launch of portal-app, the build), how a launch is
watched, killed at its moment and bounded, and how the soak stops all of them when it is stopped."""

import ctypes
import datetime
import json
import math
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time

from soaklib import checks, options, record
from soaklib.damage import damage_home
from soaklib.options import BUNDLE_ID, HOSTS, LAUNCH_TIMEOUT, MEMORY_KIB, MOMENTS, PLAYER_ID

class FileWatch:
    """Files created or renamed under a folder tree, through inotify (folders made later are watched too)."""
    MASK = 0x100 | 0x80 | 0x40000000  # IN_CREATE | IN_MOVED_TO | IN_ISDIR (reported)

    def __init__(self, root):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        self.root, self.folders = root, {}
        self.add_tree(root)

    def add_tree(self, folder, found=None):
        """Watches `folder` and the folders in it; with `found`, adds the files already in them: a folder made
        after the watch began may have been filled before its own watch was added."""
        for path, dirs, files in os.walk(folder):
            wd = self.libc.inotify_add_watch(self.fd, path.encode(), 0x100 | 0x80)
            if wd >= 0:
                self.folders[wd] = path
            if found is not None:
                found.extend(os.path.relpath(os.path.join(path, name), self.root) for name in sorted(files))

    def events(self, timeout):
        """The paths (relative to the root) created or renamed since the last call, waiting up to `timeout`."""
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return []
        try:
            data = os.read(self.fd, 65536)
        except BlockingIOError:
            return []
        found, at = [], 0
        while at + 16 <= len(data):
            wd, mask, _, size = struct.unpack_from("iIII", data, at)
            name = data[at + 16:at + 16 + size].rstrip(b"\0").decode(errors="replace")
            at += 16 + size
            path = os.path.join(self.folders.get(wd, self.root), name)
            found.append(os.path.relpath(path, self.root))
            if mask & 0x40000000:
                self.add_tree(path, found)
        return list(dict.fromkeys(found))

    def close(self):
        os.close(self.fd)


def peak_memory_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


# The device's clock as the app's console lines show it: "2026-12-13 05:24:46.780652+0000 portal-app[...] ...".
CONSOLE_TIME = re.compile(rb"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}[+-]\d{4}) ")


def console_time(line):
    """The device time (seconds since 1970) a console line was written at, or None."""
    m = CONSOLE_TIME.match(line)
    if not m:
        return None
    try:
        return datetime.datetime.strptime(m.group(1).decode(), "%Y-%m-%d %H:%M:%S.%f%z").timestamp()
    except ValueError:
        return None


# A command as the console shows it before it plays it: "[device] > wait 3600". Only a wait moves the device's
# clock on by more than the real time that passes, and by its seconds at the most.
ECHOED = re.compile(rb"^\[device\] > (\S+)(?: (\S+))?")


def echoed_skip(line):
    """The most an echoed command may skip the device's clock (a wait's seconds, 0 for any other command; a wait
    whose seconds cannot be read may skip it any amount), or None for a line that echoes no command."""
    m = ECHOED.match(line)
    if not m:
        return None
    if m.group(1) != b"wait":
        return 0
    try:
        seconds = float(m.group(2) or b"")
    except ValueError:
        return math.inf
    return seconds if math.isfinite(seconds) and seconds >= 0 else math.inf


def copy_stream(source, sink, clock, commands, failed):
    """Copies a launch's standard error to its file, noting for each console line the real time it was read and
    the device time it names (in `clock`), and for each command the console echoed, where it came among those
    lines, when it was read and how far it may skip the device's clock (in `commands`). A write that fails (a full
    disk) is noted in `failed`, and the rest is read to its end so that the launch never blocks on its pipe."""
    for line in iter(source.readline, b""):
        read = time.time()
        at = console_time(line)
        if at is not None:
            clock.append((read, at))
        else:
            skip = echoed_skip(line)
            if skip is not None:
                commands.append((len(clock), read, skip))
        if not failed:
            try:
                sink.write(line)
                sink.flush()
            except OSError as error:
                failed.append(error)
    source.close()


# ---- Stopping (Ctrl-C, SIGTERM) ---------------------------------------------------------------------------------

class Interrupted(Exception):
    """Raised in a seed's thread once the soak is stopping: the seed ends where it is."""


STOPPING = threading.Event()
_live = set()  # the processes the soak started that may still run
_live_lock = threading.Lock()


def spawn(command, **kwargs):
    """Starts a process that the soak stops if it is interrupted (none starts once it is stopping)."""
    with _live_lock:
        if STOPPING.is_set():
            raise Interrupted()
        proc = subprocess.Popen(command, **kwargs)
        _live.add(proc)
    return proc


def reaped(proc):
    with _live_lock:
        _live.discard(proc)


def stop_everything():
    """Stops every process the soak started; the seeds' threads end at their next step."""
    with _live_lock:
        STOPPING.set()
        for proc in _live:
            if proc.poll() is None:
                proc.kill()


def run_launch(command, env, out, err, folder, kill, timeout, clock=None, commands=None):
    """Runs one launch; kills it at its planned moment. Answers (status, killed-at text or None, peak KiB).
    With `clock` and `commands` lists, standard error passes through the soak, which notes in them the device's
    clock and the commands played (copy_stream)."""
    watch = FileWatch(folder) if kill and "on" in kill else None  # before the launch, so it misses no file
    try:
        proc = spawn(command, env=env, stdout=out, stderr=err if clock is None else subprocess.PIPE)
    except Interrupted:
        if watch:
            watch.close()
        raise
    copier, copy_failed = None, []
    if clock is not None:
        commands = [] if commands is None else commands
        copier = threading.Thread(target=copy_stream, args=(proc.stderr, err.buffer if hasattr(err, "buffer")
                                                            else err, clock, commands, copy_failed), daemon=True)
        copier.start()
    began = time.monotonic()
    pattern = re.compile(MOMENTS[kill["on"]]) if watch else None
    seen, killed, peak = 0, None, 0
    try:
        while proc.poll() is None:
            if STOPPING.is_set():
                proc.kill()
                proc.wait()
                raise Interrupted()
            elapsed = time.monotonic() - began
            peak = max(peak, peak_memory_kib(proc.pid))
            if elapsed > timeout or peak > MEMORY_KIB:
                proc.kill()
                proc.wait()
                bound = "time" if elapsed > timeout else "memory"
                return "timeout" if bound == "time" else "memory", f"at its {bound} bound", peak
            if kill and "after" in kill and elapsed >= kill["after"] and not killed:
                proc.send_signal(signal.SIGKILL)
                killed = f"after {kill['after']} s"
            if watch:
                for path in watch.events(0.002):
                    if not killed and pattern.search(path):
                        seen += 1
                        if seen == kill["nth"]:
                            proc.send_signal(signal.SIGKILL)
                            killed = f"when {path} appeared ({kill['on']} #{seen})"
            else:
                try:
                    proc.wait(0.05)
                except subprocess.TimeoutExpired:
                    pass
        # A kill sent as the launch was ending may come too late: then it ended on its own.
        return proc.returncode, killed if proc.returncode == -signal.SIGKILL else None, peak
    finally:
        reaped(proc)
        if copier:
            copier.join()
        if watch:
            watch.close()
        if copy_failed and not STOPPING.is_set():
            raise copy_failed[0]  # the launch's output is not whole: its seed cannot be judged


class Programs:
    def __init__(self, app, devserver, decoder):
        self.app, self.devserver, self.decoder = app, devserver, decoder


def start_devserver(programs, folder, faults=None):
    out = open(os.path.join(folder, "devserver.out"), "w")
    proc = spawn([programs.devserver, "--port", "0", "--ca-out", os.path.join(folder, "ca.pem"),
                  "--log", os.path.join(folder, "requests.log"), "--log-body-limit", "16777216"]
                 + (["--faults", faults] if faults else []), stdout=out, stderr=subprocess.STDOUT)
    for _ in range(300):
        if STOPPING.is_set():
            stop_server(proc)
            raise Interrupted()
        with open(os.path.join(folder, "devserver.out")) as f:
            for line in f:
                if line.startswith("listening on 127.0.0.1:"):
                    return proc, int(line.rsplit(":", 1)[1])
        if proc.poll() is not None:
            break
        time.sleep(0.1)
    stop_server(proc)
    raise RuntimeError("devserver did not start: " + open(os.path.join(folder, "devserver.out")).read())


def stop_server(server):
    server.terminate()
    try:
        server.wait(10)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()
    reaped(server)


def push_app_id(app):
    """The push app id of the build that made `app`, from its deployment header."""
    header = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(app))), "deployment", "include",
                          "deployment", "Deployment.hpp")
    try:
        for line in open(header, encoding="utf-8"):
            if "kPushAppId = \"" in line:
                return line.split('"')[1]
    except OSError:
        pass
    return ""


def seed_home(home, app_id):
    prefs = os.path.join(home, "Library", "Preferences")
    os.makedirs(prefs, exist_ok=True)
    # The push client's subscriber identifier, as scripts/run seeds it.
    entries = f"\t<key>RV_PLAYER_ID</key>\n\t<string>{PLAYER_ID}</string>\n"
    if app_id:
        entries = f"\t<key>RV_APP_ID</key>\n\t<string>{app_id}</string>\n" + entries
    with open(os.path.join(prefs, BUNDLE_ID + ".plist"), "w") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" '
                '"http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n<plist version="1.0">\n<dict>\n'
                + entries + "</dict>\n</plist>\n")


def log_lines(folder):
    path = os.path.join(folder, "requests.log")
    if not os.path.exists(path):
        return 0
    with open(path, "rb") as f:
        return sum(1 for _ in f)


def home_path(folder, link):
    """The path a launch is given for the seed's home (`folder`/home): the real one, or one through a link at
    the home's parent (`folder`/linked-parent -> `folder`) or at the folder above it."""
    if link == "parent":
        linked = os.path.join(folder, "linked-parent")
        if not os.path.lexists(linked):
            os.symlink(folder, linked)
        return os.path.join(linked, "home")
    if link == "above":
        linked = os.path.join(folder, "linked-above")
        if not os.path.lexists(linked):
            os.symlink(os.path.dirname(folder), linked)
        return os.path.join(linked, os.path.basename(folder), "home")
    return os.path.join(folder, "home")



def end_faults(server, folder):
    """Tells devserver that the back end is sound again and waits until it says so."""
    server.send_signal(signal.SIGUSR1)
    path = os.path.join(folder, "devserver.out")
    for _ in range(600):
        if STOPPING.is_set():
            raise Interrupted()
        with open(path) as f:
            if "faults ended" in f.read().splitlines():
                return
        if server.poll() is not None:
            break
        time.sleep(0.05)
    raise RuntimeError("devserver did not end its faults: " + open(path).read())


def run_seed(seed, programs, folder, bundle, damage=False, kill=False, launch_timeout=LAUNCH_TIMEOUT, flaky=False):
    """Runs one seed in `folder`; returns (failures, record) with failures as (check, text) pairs. The record of
    what the seed did is kept in the folder as record.json."""
    launches = options.plan(seed, damage, kill, flaky)
    home = os.path.join(folder, "home")
    os.makedirs(home, exist_ok=True)
    seed_home(home, push_app_id(programs.app))
    server, port = start_devserver(programs, folder, f"{seed}:{options.fault_rate(seed)}" if flaky else None)
    env = {k: v for k, v in os.environ.items() if not k.startswith("PORTAL_APP_")}
    env["PORTAL_APP_RESOLVE"] = ",".join(f"{h}:443:127.0.0.1:{port}" for h in HOSTS)
    env["PORTAL_APP_CA_FILE"] = os.path.join(folder, "ca.pem")
    env["PORTAL_MAIN_THREAD_CHECKER"] = "fatal"
    env.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=1:strict_string_checks=1")
    env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")
    try:
        for number, launch in enumerate(launches):
            if STOPPING.is_set():
                raise Interrupted()
            launch["damaged"] = []
            if damage and 0 < number and not launch.get("settle"):
                launch["damaged"] = damage_home(seed, number, home)
                with open(os.path.join(folder, f"damage-{number}.json"), "w") as f:
                    json.dump(launch["damaged"], f, indent=1)
            if flaky and launch.get("settle"):
                end_faults(server, folder)
            script = os.path.join(folder, f"launch-{number}.txt")
            with open(script, "w") as f:
                f.write("\n".join(launch["lines"]) + "\n")
            launch["log_start"] = log_lines(folder)
            launch["clock"], launch["commands"] = [], []
            launch_env = dict(env)
            if launch.get("clock_back"):
                launch_env["PORTAL_APP_CLOCK_OFFSET"] = str(options.clock_offset(launch))
            began = time.monotonic()
            launch["began_at"] = time.time()
            with open(os.path.join(folder, f"launch-{number}.out"), "w") as out, \
                    open(os.path.join(folder, f"launch-{number}.err"), "w") as err:
                status, launch["killed"], launch["peak_kib"] = run_launch(
                    [programs.app, "--bundle", bundle, "--home", home_path(folder, launch["home_link"]), "--script",
                     script, "--", "-DAVDebugEnabled"],
                    launch_env, out, err, folder, launch["kill"], launch_timeout if (damage or kill or flaky) else 600,
                    launch["clock"], launch["commands"])
            launch["seconds"] = time.monotonic() - began
            launch["status"] = status
            if launch["killed"]:
                time.sleep(0.3)  # what the killed launch had sent reaches the log before the next one starts
            launch["log_end"] = log_lines(folder)
            record.note_damage_met(launch, folder)
        # The last requests of the last launch are in the log once it has ended.
    finally:
        stop_server(server)
    if STOPPING.is_set():
        raise Interrupted()
    made = record.build(launches, folder, lambda log: decode(programs, log), flaky)
    record.save(made, os.path.join(folder, "record.json"))
    return checks.run(made), made


def decode(programs, log):
    """What devserver-decode reads in the request log: (its output, its error text or None when it succeeded)."""
    decoder = spawn([programs.decoder], stdin=log, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        stdout, stderr = decoder.communicate()
    finally:
        reaped(decoder)
    if STOPPING.is_set():
        raise Interrupted()
    return stdout, None if decoder.returncode == 0 else stderr.decode(errors="replace")


# A build step's progress line as ninja prints it: "[12/345] Building CXX object ...".
BUILD_STEP = re.compile(r"^\[\d+/\d+\] ")


def run_showing_progress(command, cwd, log):
    """Runs a build command, keeping its output in `log` and showing its steps as scripts/run does: one line
    that updates on a terminal, a line per step otherwise. Answers its exit status."""
    tty = sys.stderr.isatty()
    width = shutil.get_terminal_size().columns - 1
    # A process group of its own: stopped whole with the soak, whether a Ctrl-C reached it or not.
    proc = subprocess.Popen(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            errors="replace", start_new_session=True)
    try:
        for line in proc.stdout:
            log.append(line)
            if BUILD_STEP.match(line):
                sys.stderr.write("\r\033[K" + line.rstrip("\n")[:width] if tty else line)
                sys.stderr.flush()
        return proc.wait()
    except BaseException:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait()
        raise
    finally:
        proc.stdout.close()
        if tty:
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()


def build(build_dir, root, jobs):
    """Sets the machine up and builds the three programs with `jobs` parallel jobs; answers whether it could (the
    build's whole output is shown when it could not)."""
    subprocess.run(["bash", "scripts/setup"], cwd=root, check=True)
    targets = ["portal-app", "devserver", "devserver-decode"]
    commands = []
    if not os.path.exists(os.path.join(build_dir, "build.ninja")):
        print(f"soak: building {', '.join(targets)} (AddressSanitizer, {build_dir}); the first build takes several "
              "minutes", file=sys.stderr, flush=True)
        commands.append(["cmake", "-S", ".", "-B", build_dir, "-G", "Ninja", "-DPORTAL_SANITIZE=ON",
                         "-DCMAKE_BUILD_TYPE=RelWithDebInfo"])
    commands.append(["cmake", "--build", build_dir, "-j", str(jobs), "--target"] + targets)
    log = []
    for command in commands:
        if run_showing_progress(command, root, log) != 0:
            sys.stderr.write("".join(log))
            print("soak: the build failed", file=sys.stderr)
            return False
    return True

