#!/usr/bin/python3
"""One live spectrum, measured beside jaaa on the same input: the real KORU program and jaaa on a
private JACK dummy server (48 kHz, period 1024) fed pink noise, each in a 1000x600 window on a
private X server, alternately, RUNS runs of SECONDS each at 8192 and at 65536 points; then KORU at
its default FFT size on a private PulseAudio server's null sink monitor, pink noise played into
the sink; then sixteen analysers at 65536 points on that monitor, with the main window's first
menu opened a few times by a click through the XTEST extension, timed until the X server maps
the menu's window. The figure is each whole process's processor time (user + system, its children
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


def thread_seconds(pid):
    """User + system time of each of a process's threads by name ("main" for its first)."""
    times = {}
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return times
    for task in tasks:
        try:
            with open("/proc/%d/task/%s/stat" % (pid, task)) as f:
                text = f.read()
        except OSError:
            continue
        name = "main" if int(task) == pid else text[text.index("(") + 1:text.rindex(")")]
        fields = text[text.rindex(")") + 2:].split()
        times[name] = times.get(name, 0.0) + (int(fields[11]) + int(fields[12])) / CLOCK_TICKS
    return times


# The X server's process: a program that draws with X requests has the server do its drawing,
# so its share is recorded beside each program's own.
display_pid = None


def measure(process, seconds):
    """% of one core the process tree takes over `seconds`, after the warm-up, the X server's
    share over the same time, and the process's own threads' shares by name: where a share
    goes."""
    time.sleep(WARM_UP_S)
    if process.poll() is not None:
        raise RuntimeError("the program ended (exit %s)" % process.returncode)
    threads_before = thread_seconds(process.pid)
    before, start = tree_seconds(process.pid), time.monotonic()
    server_before = tree_seconds(display_pid) if display_pid else 0.0
    time.sleep(seconds)
    after, wall = tree_seconds(process.pid), time.monotonic() - start
    server_after = tree_seconds(display_pid) if display_pid else 0.0
    threads_after = thread_seconds(process.pid)
    if process.poll() is not None:
        raise RuntimeError("the program ended during the run (exit %s)" % process.returncode)
    threads = {name: round(100.0 * (spent - threads_before.get(name, 0.0)) / wall, 3)
               for name, spent in threads_after.items()}
    return (100.0 * (after - before) / wall, 100.0 * (server_after - server_before) / wall,
            {name: share for name, share in threads.items() if share > 0})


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
        share, server, threads = measure(run.process, seconds)
        snapshot(display, find_window(display, "^Spectrum Analyzer$"),
                 os.path.join(folder, "window.png"))
        if check_input is not None:
            check_input()
    finally:
        run.quit()
    if "the saved device is not present" in run.log_text():
        raise RuntimeError("KORU did not find the pink noise device; see " + folder)
    return share, run.redraws_per_second(), server, threads


JAAA_STARTS = 3


def jaaa_start(folder, display, server):
    """jaaa and its window. It has been seen to end at start now and then, saying it could not
    open a display that was there (a clean start follows): it is started again, each try's
    output kept."""
    for attempt in range(1, JAAA_STARTS + 1):
        output = open(os.path.join(folder, "jaaa-%d.log" % attempt), "w")
        process = subprocess.Popen(["jaaa", "-J", "-s", server],
                                   env=dict(os.environ, DISPLAY=display), stdout=output,
                                   stderr=subprocess.STDOUT)
        window = None

        def shown():
            nonlocal window
            window = find_window(display, "jaaa")
            return process.poll() is not None or window is not None

        if wait_for(shown) and window is not None:
            return process, output, window
        ended = process.poll()
        stop(process)
        output.close()
        if ended is None:
            raise RuntimeError("jaaa's window never appeared")
        log("jaaa ended at start (exit %s), try %d of %d" % (ended, attempt, JAAA_STARTS))
    raise RuntimeError("jaaa ended at start %d times; see %s" % (JAAA_STARTS, folder))


def jaaa_run(folder, display, server, fft_size, seconds):
    process, output, window = jaaa_start(folder, display, server)
    try:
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
        share, server, threads = measure(process, seconds)
        snapshot(display, window, os.path.join(folder, "window.png"))
        return share, server, threads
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
                      "jaaa_xserver": [], "koru_threads": [], "jaaa_threads": []}
            for run in range(runs):
                def check_input():
                    if not any(p.startswith("KORU") or "KORU" in p for p in
                               jack_connections(server, "pink_noise:capture_1")):
                        raise RuntimeError("KORU was not connected to the pink noise")
                log("KORU at %d points, run %d of %d" % (size, run + 1, runs))
                share, redraws, xserver, threads = koru_run(
                    build, os.path.join(folder, "koru-%d-%d" % (size, run)), display, session,
                    {"KORU_AUDIO_API": "jack", "JACK_DEFAULT_SERVER": server}, seconds,
                    check_input)
                shares["koru"].append(share)
                shares["koru_redraws"].append(redraws)
                shares["koru_xserver"].append(xserver)
                shares["koru_threads"].append(threads)
                log("jaaa at %d points, run %d of %d" % (size, run + 1, runs))
                run_folder = os.path.join(folder, "jaaa-%d-%d" % (size, run))
                os.makedirs(run_folder, exist_ok=True)
                share, xserver, threads = jaaa_run(run_folder, display, server, size, seconds)
                shares["jaaa"].append(share)
                shares["jaaa_xserver"].append(xserver)
                shares["jaaa_threads"].append(threads)
            result["sizes"][str(size)] = shares
        return result
    finally:
        stop(pink)
        stop(jackd)
        jackd_log.close()


class PulseSink:
    """A private PulseAudio server with a null sink that pink noise is played into."""

    def __init__(self, build, folder):
        runtime = tempfile.mkdtemp(prefix="pulse-", dir=folder)
        os.chmod(runtime, 0o700)
        server_env = {k: v for k, v in os.environ.items() if k != "PULSE_SERVER"}
        server_env.update({"XDG_RUNTIME_DIR": runtime, "HOME": runtime})
        client_env = dict(os.environ, XDG_RUNTIME_DIR=runtime,
                          PULSE_SERVER="unix:" + runtime + "/pulse/native")
        self.koru_env = {"KORU_AUDIO_API": "pulse", "PULSE_SERVER": client_env["PULSE_SERVER"]}
        self.log = open(os.path.join(folder, "pulseaudio.log"), "w")
        self.server = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
             "-L", "module-native-protocol-unix",
             "-L", "module-null-sink sink_name=koru_null rate=48000"],
            env=server_env, stdout=self.log, stderr=subprocess.STDOUT)
        self.noise = self.player = None
        try:
            if not wait_for(lambda: subprocess.run(["pactl", "info"], env=client_env,
                                                   capture_output=True).returncode == 0):
                raise RuntimeError("the PulseAudio server did not start")
            self.noise = subprocess.Popen(
                [os.path.join(build, "bench/jack_pink_noise"), "--stdout"],
                stdout=subprocess.PIPE)
            self.player = subprocess.Popen(
                ["pacat", "--playback", "--raw", "--format=float32le", "--rate=48000",
                 "--channels=2", "--device=koru_null"], stdin=self.noise.stdout, env=client_env,
                stdout=self.log, stderr=subprocess.STDOUT)
            self.noise.stdout.close()
        except BaseException:
            self.close()
            raise

    def close(self):
        stop(self.player)
        stop(self.noise)
        stop(self.server)
        self.log.close()


def pulse_part(build, folder, display, seconds, runs):
    lacking = missing(["pulseaudio", "pactl", "pacat"])
    if lacking:
        return {"skipped": "not installed: " + ", ".join(lacking)}
    sink = PulseSink(build, folder)
    try:
        session = os.path.join(folder, "pulse.kosession")
        write_session(build, session, 0, "pulse:koru_null.monitor")
        result = {"koru": [], "koru_redraws": [], "koru_xserver": [], "koru_threads": []}
        for run in range(runs):
            log("KORU on the PulseAudio null sink monitor, run %d of %d" % (run + 1, runs))
            share, redraws, xserver, threads = koru_run(
                build, os.path.join(folder, "koru-pulse-%d" % run), display, session,
                sink.koru_env, seconds)
            result["koru"].append(share)
            result["koru_redraws"].append(redraws)
            result["koru_xserver"].append(xserver)
            result["koru_threads"].append(threads)
        return result
    finally:
        sink.close()


MANY = 16
MANY_FFT = 65536
MENU_CLICKS = 9


class MenuClicker:
    """Clicks through the X server's XTEST extension and waits for the next override-redirect
    window the server maps (a menu) on a connection of its own: no program starts between the
    click and the map, so the time is the application's own."""

    def __init__(self, display):
        import ctypes
        import ctypes.util
        self.ctypes = ctypes
        x11_name, xtst_name = ctypes.util.find_library("X11"), ctypes.util.find_library("Xtst")
        if not x11_name or not xtst_name:
            raise RuntimeError("libX11 or libXtst is not installed")
        self.x11, self.xtst = ctypes.CDLL(x11_name), ctypes.CDLL(xtst_name)
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x11.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        for name in ("XFlush", "XPending", "XConnectionNumber", "XCloseDisplay"):
            getattr(self.x11, name).argtypes = [ctypes.c_void_p]
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                   ctypes.c_ulong]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                                   ctypes.c_int, ctypes.c_ulong]
        self.display = self.x11.XOpenDisplay(display.encode())
        if not self.display:
            raise RuntimeError("the X server could not be reached")
        substructure_notify = 1 << 19
        self.x11.XSelectInput(self.display, self.x11.XDefaultRootWindow(self.display),
                              substructure_notify)
        self.x11.XSync(self.display, 0)
        self.event = ctypes.create_string_buffer(192)  # an XEvent

    def close(self):
        self.x11.XCloseDisplay(self.display)

    def _drain(self):
        while self.x11.XPending(self.display):
            self.x11.XNextEvent(self.display, self.event)

    def click(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.display, -1, x, y, 0)
        self.xtst.XTestFakeButtonEvent(self.display, 1, 1, 0)
        self.xtst.XTestFakeButtonEvent(self.display, 1, 0, 0)
        self.x11.XSync(self.display, 0)

    def time_menu(self, x, y, timeout=10.0):
        """Seconds from a click at (x, y) until a menu's window is mapped, or None."""
        import select
        import struct
        self.xtst.XTestFakeMotionEvent(self.display, -1, x, y, 0)
        self.x11.XSync(self.display, 0)
        time.sleep(0.1)
        self._drain()
        start = time.monotonic()
        self.xtst.XTestFakeButtonEvent(self.display, 1, 1, 0)
        self.xtst.XTestFakeButtonEvent(self.display, 1, 0, 0)
        self.x11.XFlush(self.display)
        map_notify = 19
        while time.monotonic() - start < timeout:
            while self.x11.XPending(self.display):
                self.x11.XNextEvent(self.display, self.event)
                # XMapEvent: type, serial, send_event, display, event, window, override_redirect
                kind = struct.unpack_from("i", self.event, 0)[0]
                if kind == map_notify and struct.unpack_from("i", self.event, 48)[0]:
                    return time.monotonic() - start
            select.select([self.x11.XConnectionNumber(self.display)], [], [], 0.01)
        return None


def many_session(build, folder, path):
    """MANY analyser windows at MANY_FFT points in a grid below the main window, which shows."""
    import uuid
    one = os.path.join(folder, "one.kosession")
    write_session(build, one, MANY_FFT, "pulse:koru_null.monitor")
    with open(one, "rb") as f:
        session = plistlib.load(f)
    template = session["KORU.ActiveInstruments"][0]
    windows, width, height, screen = [], 310, 200, (1280, 1024)
    for k in range(MANY):
        window = dict(template)
        window["InstrumentController.Identifier"] = str(uuid.uuid4()).upper()
        left, top = 5 + (k % 4) * (width + 8), 170 + (k // 4) * (height + 12)
        window["InstrumentController.Window.Frame"] = "%d %d %d %d 0 0 %d %d" % (
            left, top, width, height, screen[0], screen[1])
        windows.append(window)
    session["KORU.ActiveInstruments"] = windows
    session["KORU.MainWindow.Visible"] = 1
    with open(path, "wb") as f:
        plistlib.dump(session, f)


def many_part(build, folder, display, seconds, runs):
    lacking = missing(["pulseaudio", "pactl", "pacat"])
    if lacking:
        return {"skipped": "not installed: " + ", ".join(lacking)}
    try:
        clicker = MenuClicker(display)
    except RuntimeError as error:
        return {"skipped": str(error)}
    try:
        sink = PulseSink(build, folder)
    except BaseException:
        clicker.close()
        raise
    try:
        session = os.path.join(folder, "many.kosession")
        many_session(build, folder, session)
        result = {"windows": MANY, "fft_size": MANY_FFT, "koru": [], "koru_xserver": [],
                  "koru_threads": [], "menu_seconds": []}
        for run in range(runs):
            log("KORU with %d analysers at %d points, run %d of %d" % (MANY, MANY_FFT, run + 1,
                                                                      runs))
            koru = KoruRun(build, os.path.join(folder, "koru-many-%d" % run), display, session,
                           sink.koru_env)
            try:
                koru.wait_for_window()
                if not wait_for(lambda: len(xdotool(display, "search", "--onlyvisible", "--name",
                                                    "^Spectrum Analyzer$").split()) >= MANY):
                    raise RuntimeError("not every analyser window appeared")
                main = find_window(display, "^KORU$")
                if main is None:
                    raise RuntimeError("the main window did not appear")
                share, xserver, threads = measure(koru.process, seconds)
                result["koru"].append(share)
                result["koru_xserver"].append(xserver)
                result["koru_threads"].append(threads)
                geometry = dict(re.findall(r"(\w+)=(-?\d+)", xdotool(
                    display, "getwindowgeometry", "--shell", main)))
                # The menu bar's first menu, near the window's top-left corner.
                x, y = int(geometry["X"]) + 15, int(geometry["Y"]) + 8
                snapshot(display, "root", os.path.join(folder, "koru-many-%d.png" % run))
                for _ in range(MENU_CLICKS):
                    opened = clicker.time_menu(x, y)
                    if opened is None:
                        raise RuntimeError("no menu opened at a click at (%d, %d) on the main "
                                           "window's menu bar" % (x, y))
                    result["menu_seconds"].append(opened)
                    time.sleep(0.3)
                    clicker.click(x, y)  # closes it again
                    time.sleep(0.5)
            finally:
                koru.quit()
        return result
    finally:
        sink.close()
        clicker.close()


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
            for name, part in (("jack", jack_part), ("pulse", pulse_part), ("many", many_part)):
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
    failed = [name for name in ("jack", "pulse", "many") if "failed" in result.get(name, {})]
    return 1 if failed else 0


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())
