#!/usr/bin/python3
"""One live spectrum, measured beside jaaa on the same input: the real KORU program and jaaa on a
private JACK dummy server (48 kHz, period 1024) fed pink noise, each in a 1000x600 window on a
private X server, alternately, RUNS runs of SECONDS each at 8192 and at 65536 points; then KORU at
its default FFT size on a private PulseAudio server's null sink monitor, pink noise played into
the sink. The figure is each whole process's processor time (user + system, its children
included) over the run, as % of one core; KORU also counts its spectrum view's paints. The X
server's share over each run is recorded beside it: a program drawing with X requests has the
server do its drawing.

  side_by_side.py BUILD_DIR OUT_DIR [--seconds S] [--runs N]

Writes OUT_DIR/side_by_side.json (the runs, or why a part was skipped) and logs below
OUT_DIR/side_by_side/. Each part is skipped, with the reason recorded, where its tools are
missing.
"""
import json
import os
import plistlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SIZES = (8192, 65536)
WINDOW = (1000, 600)
WARM_UP_S = 5.0  # past the first spectrum at 65536 points (2N frames) and the first paints
START_TIMEOUT_S = 30.0
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def log(message):
    print("side by side: " + message, file=sys.stderr, flush=True)


def missing(programs):
    return [p for p in programs if shutil.which(p) is None]


def wait_for(condition, timeout=START_TIMEOUT_S, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(step)
    return bool(condition())


def stop(process, timeout=30):
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def stat_fields(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            text = f.read()
    except OSError:
        return None
    # The fields after the command name, which is in parentheses and may hold anything.
    return text[text.rindex(")") + 2:].split()


def tree_seconds(root):
    """User + system time of a process, its live descendants and its children that ended."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            fields = stat_fields(int(entry))
            if fields:
                parents.setdefault(int(fields[1]), []).append(int(entry))
    total, todo, first = 0, [root], True
    while todo:
        pid = todo.pop()
        fields = stat_fields(pid)
        if fields is None:
            continue
        total += int(fields[11]) + int(fields[12])
        if first:
            total += int(fields[13]) + int(fields[14])  # children waited for
            first = False
        todo.extend(parents.get(pid, []))
    return total / CLOCK_TICKS


# The X server's process: a program that draws with X requests has the server do its drawing,
# so its share is recorded beside each program's own.
display_pid = None


def measure(process, seconds):
    """% of one core the process tree takes over `seconds`, after the warm-up, and the X
    server's share over the same time."""
    time.sleep(WARM_UP_S)
    if process.poll() is not None:
        raise RuntimeError("the program ended (exit %s)" % process.returncode)
    before, start = tree_seconds(process.pid), time.monotonic()
    server_before = tree_seconds(display_pid) if display_pid else 0.0
    time.sleep(seconds)
    after, wall = tree_seconds(process.pid), time.monotonic() - start
    server_after = tree_seconds(display_pid) if display_pid else 0.0
    if process.poll() is not None:
        raise RuntimeError("the program ended during the run (exit %s)" % process.returncode)
    return 100.0 * (after - before) / wall, 100.0 * (server_after - server_before) / wall


class Display:
    def __init__(self, folder):
        read, write = os.pipe()
        self.log = open(os.path.join(folder, "xvfb.log"), "w")
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-nolisten", "tcp", "-screen", "0",
             "1280x1024x24"], pass_fds=(write,), stdout=self.log, stderr=subprocess.STDOUT)
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        if not number:
            stop(self.process)
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number

    def close(self):
        stop(self.process)
        self.log.close()


def xdotool(display, *arguments):
    environment = dict(os.environ, DISPLAY=display)
    return subprocess.run(["xdotool", *arguments], env=environment, capture_output=True,
                          text=True, timeout=30).stdout.strip()


def snapshot(display, window, path):
    """The window's picture as the run left it, to check what was measured."""
    if window is not None and shutil.which("import"):
        subprocess.run(["import", "-display", display, "-window", window, path],
                       capture_output=True, timeout=30)


def find_window(display, title):
    found = xdotool(display, "search", "--onlyvisible", "--name", title).split()
    return found[0] if found else None


class KoruRun:
    """The real program in an account of its own, opening a session file."""

    def __init__(self, build, folder, display, session, environment):
        self.folder = folder
        for sub in ("home", "config/KORU", "data", "state", "cache", "runtime"):
            os.makedirs(os.path.join(folder, sub), exist_ok=True)
        os.chmod(os.path.join(folder, "runtime"), 0o700)
        # The licence is agreed to already, as by a user who has started the program before.
        with open(os.path.join(folder, "config/KORU/defaults.plist"), "wb") as f:
            plistlib.dump({"sla_accept": True}, f)
        env = {k: v for k, v in os.environ.items()
               if k not in ("WAYLAND_DISPLAY", "XAUTHORITY", "QT_QPA_PLATFORM")}
        env.update(environment)
        env.update({
            "DISPLAY": display, "QT_QPA_PLATFORM": "xcb", "KORU_COUNT_PAINTS": "1",
            "KORU_DNSSD": "off", "HOME": folder + "/home", "XDG_CONFIG_HOME": folder + "/config",
            "XDG_DATA_HOME": folder + "/data", "XDG_STATE_HOME": folder + "/state",
            "XDG_CACHE_HOME": folder + "/cache", "XDG_RUNTIME_DIR": folder + "/runtime",
            # No session bus: nothing launched through the display, nothing written at home.
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + folder + "/runtime/no-bus"})
        self.output = open(os.path.join(folder, "output.log"), "w")
        self.process = subprocess.Popen([os.path.join(build, "src/app/KORU"), session], env=env,
                                        stdout=self.output, stderr=subprocess.STDOUT)
        self.display = display

    def wait_for_window(self):
        if not wait_for(lambda: self.process.poll() is not None or
                        find_window(self.display, "^Spectrum Analyzer$") is not None):
            raise RuntimeError("the spectrum window never appeared")
        if self.process.poll() is not None:
            raise RuntimeError("KORU ended at start (exit %s)" % self.process.returncode)

    def quit(self):
        stop(self.process)
        self.output.close()

    def redraws_per_second(self):
        try:
            with open(os.path.join(self.folder, "state/KORU/KORU.log")) as f:
                text = f.read()
        except OSError:
            return None
        found = re.findall(r"spectrum views: (\d+) paints in ([0-9.]+) s", text)
        if not found:
            return None
        paints, span = int(found[-1][0]), float(found[-1][1])
        return (paints - 1) / span if paints > 1 and span > 0 else None

    def log_text(self):
        try:
            with open(os.path.join(self.folder, "state/KORU/KORU.log")) as f:
                return f.read()
        except OSError:
            return ""


def write_session(build, path, fft_size, device_uid):
    subprocess.run([os.path.join(build, "bench/spectrum_session"), path, str(fft_size),
                    device_uid, str(WINDOW[0]), str(WINDOW[1])], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)


def jack_connections(server, port):
    out = subprocess.run(["jack_lsp", "-s", server, "-c", port], capture_output=True, text=True,
                         timeout=30).stdout.splitlines()
    return [line.strip() for line in out[1:] if line.startswith((" ", "\t"))]


def koru_run(build, folder, display, session, environment, seconds, check_input=None):
    run = KoruRun(build, folder, display, session, environment)
    try:
        run.wait_for_window()
        share, server = measure(run.process, seconds)
        snapshot(display, find_window(display, "^Spectrum Analyzer$"),
                 os.path.join(folder, "window.png"))
        if check_input is not None:
            check_input()
    finally:
        run.quit()
    if "the saved device is not present" in run.log_text():
        raise RuntimeError("KORU did not find the pink noise device; see " + folder)
    return share, run.redraws_per_second(), server


def jaaa_run(folder, display, server, fft_size, seconds):
    output = open(os.path.join(folder, "jaaa.log"), "w")
    process = subprocess.Popen(["jaaa", "-J", "-s", server], env=dict(os.environ, DISPLAY=display),
                               stdout=output, stderr=subprocess.STDOUT)
    try:
        window = None

        def shown():
            nonlocal window
            window = find_window(display, "jaaa")
            return process.poll() is not None or window is not None

        if not wait_for(shown) or window is None:
            raise RuntimeError("jaaa's window never appeared")
        xdotool(display, "windowsize", "--sync", window, str(WINDOW[0]), str(WINDOW[1]))
        time.sleep(0.5)  # its layout follows the new size
        # Its "Bandw" parameter is the FFT length, stepped in powers of two by the arrows below
        # the value: from the longest (131072 points, 0.366 Hz) one step up halves the length.
        right = WINDOW[0]
        xdotool(display, "mousemove", "--window", window, str(right - 40), "89", "click", "1")
        for _ in range(12):
            xdotool(display, "mousemove", "--window", window, str(right - 27), "431", "click", "1")
        steps = (131072 // fft_size).bit_length() - 1
        for _ in range(steps):
            xdotool(display, "mousemove", "--window", window, str(right - 12), "431", "click", "1")
        # The pointer leaves the plot, where it would draw a cursor read-out.
        xdotool(display, "mousemove", "1270", "1010")
        subprocess.run(["jack_connect", "-s", server, "pink_noise:capture_1", "jaaa:in_1"],
                       check=True, timeout=30)
        share, server = measure(process, seconds)
        snapshot(display, window, os.path.join(folder, "window.png"))
        return share, server
    finally:
        stop(process)
        output.close()


def median(values):
    values = sorted(v for v in values if v is not None)
    if not values:
        return None
    middle = len(values) // 2
    return values[middle] if len(values) % 2 else (values[middle - 1] + values[middle]) / 2


def realtime_granted():
    return subprocess.run(["chrt", "-f", "1", "true"], capture_output=True).returncode == 0


def jack_part(build, folder, display, seconds, runs):
    lacking = missing(["jackd", "jaaa", "jack_connect", "jack_lsp", "jack_wait"])
    if lacking:
        return {"skipped": "not installed: " + ", ".join(lacking)}
    server = "koru_bench_%d" % os.getpid()
    os.environ["JACK_DEFAULT_SERVER"] = server
    os.environ["JACK_NO_START_SERVER"] = "1"
    jackd_log = open(os.path.join(folder, "jackd.log"), "w")
    realtime = realtime_granted()
    jackd = subprocess.Popen(["jackd", *([] if realtime else ["--no-realtime"]), "-n", server,
                              "-d", "dummy", "-r", "48000", "-p", "1024"],
                             stdout=jackd_log, stderr=subprocess.STDOUT)
    pink = None
    try:
        if subprocess.run(["jack_wait", "-s", server, "-w", "-t", "15"],
                          capture_output=True).returncode != 0:
            raise RuntimeError("the JACK dummy server did not start")
        pink = subprocess.Popen([os.path.join(build, "bench/jack_pink_noise"), "--name",
                                 "pink_noise"], stdout=jackd_log, stderr=subprocess.STDOUT)
        if not wait_for(lambda: "pink_noise:capture_1" in subprocess.run(
                ["jack_lsp", "-s", server], capture_output=True, text=True).stdout):
            raise RuntimeError("the pink noise client did not start")
        result = {"realtime": realtime, "sizes": {}}
        for size in SIZES:
            session = os.path.join(folder, "jack-%d.kosession" % size)
            write_session(build, session, size, "jack:pink_noise")
            shares = {"koru": [], "jaaa": [], "koru_redraws": [], "koru_xserver": [],
                      "jaaa_xserver": []}
            for run in range(runs):
                def check_input():
                    if not any(p.startswith("KORU") or "KORU" in p for p in
                               jack_connections(server, "pink_noise:capture_1")):
                        raise RuntimeError("KORU was not connected to the pink noise")
                log("KORU at %d points, run %d of %d" % (size, run + 1, runs))
                share, redraws, xserver = koru_run(
                    build, os.path.join(folder, "koru-%d-%d" % (size, run)), display, session,
                    {"KORU_AUDIO_API": "jack", "JACK_DEFAULT_SERVER": server}, seconds,
                    check_input)
                shares["koru"].append(share)
                shares["koru_redraws"].append(redraws)
                shares["koru_xserver"].append(xserver)
                log("jaaa at %d points, run %d of %d" % (size, run + 1, runs))
                run_folder = os.path.join(folder, "jaaa-%d-%d" % (size, run))
                os.makedirs(run_folder, exist_ok=True)
                share, xserver = jaaa_run(run_folder, display, server, size, seconds)
                shares["jaaa"].append(share)
                shares["jaaa_xserver"].append(xserver)
            result["sizes"][str(size)] = shares
        return result
    finally:
        stop(pink)
        stop(jackd)
        jackd_log.close()


def pulse_part(build, folder, display, seconds, runs):
    lacking = missing(["pulseaudio", "pactl", "pacat"])
    if lacking:
        return {"skipped": "not installed: " + ", ".join(lacking)}
    runtime = tempfile.mkdtemp(prefix="pulse-", dir=folder)
    os.chmod(runtime, 0o700)
    server_env = {k: v for k, v in os.environ.items() if k != "PULSE_SERVER"}
    server_env.update({"XDG_RUNTIME_DIR": runtime, "HOME": runtime})
    client_env = dict(os.environ, XDG_RUNTIME_DIR=runtime,
                      PULSE_SERVER="unix:" + runtime + "/pulse/native")
    pulse_log = open(os.path.join(folder, "pulseaudio.log"), "w")
    server = subprocess.Popen(
        ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
         "-L", "module-native-protocol-unix",
         "-L", "module-null-sink sink_name=koru_null rate=48000"],
        env=server_env, stdout=pulse_log, stderr=subprocess.STDOUT)
    noise = player = None
    try:
        if not wait_for(lambda: subprocess.run(["pactl", "info"], env=client_env,
                                               capture_output=True).returncode == 0):
            raise RuntimeError("the PulseAudio server did not start")
        noise = subprocess.Popen([os.path.join(build, "bench/jack_pink_noise"), "--stdout"],
                                 stdout=subprocess.PIPE)
        player = subprocess.Popen(["pacat", "--playback", "--raw", "--format=float32le",
                                   "--rate=48000", "--channels=2", "--device=koru_null"],
                                  stdin=noise.stdout, env=client_env, stdout=pulse_log,
                                  stderr=subprocess.STDOUT)
        noise.stdout.close()
        session = os.path.join(folder, "pulse.kosession")
        write_session(build, session, 0, "pulse:koru_null.monitor")
        result = {"koru": [], "koru_redraws": [], "koru_xserver": []}
        for run in range(runs):
            log("KORU on the PulseAudio null sink monitor, run %d of %d" % (run + 1, runs))
            share, redraws, xserver = koru_run(
                build, os.path.join(folder, "koru-pulse-%d" % run), display, session,
                {"KORU_AUDIO_API": "pulse", "PULSE_SERVER": client_env["PULSE_SERVER"]},
                seconds)
            result["koru"].append(share)
            result["koru_redraws"].append(redraws)
            result["koru_xserver"].append(xserver)
        return result
    finally:
        stop(player)
        stop(noise)
        stop(server)
        pulse_log.close()


def main():
    arguments = sys.argv[1:]
    seconds, runs = 30.0, 3
    for flag in ("--seconds", "--runs"):
        if flag in arguments:
            at = arguments.index(flag)
            value = arguments[at + 1]
            del arguments[at:at + 2]
            if flag == "--seconds":
                seconds = float(value)
            else:
                runs = int(value)
    if len(arguments) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    build, out = (os.path.abspath(a) for a in arguments)
    folder = os.path.join(out, "side_by_side")
    os.makedirs(folder, exist_ok=True)
    result = {"seconds": seconds, "runs": runs}
    lacking = missing(["Xvfb", "xdotool"])
    for program in ("src/app/KORU", "bench/spectrum_session", "bench/jack_pink_noise"):
        if not os.access(os.path.join(build, program), os.X_OK):
            lacking.append(program + " (not built)")
    if lacking:
        result["skipped"] = "not installed: " + ", ".join(lacking)
    else:
        global display_pid
        display = Display(folder)
        display_pid = display.process.pid
        try:
            for name, part in (("jack", jack_part), ("pulse", pulse_part)):
                part_folder = os.path.join(folder, name)
                os.makedirs(part_folder, exist_ok=True)
                try:
                    result[name] = part(build, part_folder, display.name, seconds, runs)
                except (RuntimeError, subprocess.SubprocessError, OSError) as error:
                    log("%s: %s" % (name, error))
                    result[name] = {"failed": str(error)}
        finally:
            display.close()
    with open(os.path.join(out, "side_by_side.json"), "w") as f:
        json.dump(result, f, indent=1)
    failed = [name for name in ("jack", "pulse") if "failed" in result.get(name, {})]
    return 1 if failed else 0


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())
