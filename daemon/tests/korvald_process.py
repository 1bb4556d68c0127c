"""korvald as a real process for the end-to-end tests: a data folder of its
own, the stand-in Windows tools and engine, its log read back as JSON lines,
and a client of its RPC interface built from the generated message classes."""
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import grpc

from daemon.proto import daemon_pb2 as pb

KORVALD = os.environ["KORVALD_BIN"]
# The service's test build, the same program but for one switch: with
# KORVALD_ENGINE_REACH_RECORD it only records its engines' block of this
# machine, for engines started on this machine's own network.
KORVALD_RECORDED_REACH = os.environ["KORVALD_RECORDED_REACH_BIN"]
STAND_INS = os.environ["STAND_IN_DIR"]
SERVICE_MANAGER = os.path.join(STAND_INS, "service-control-manager")
SINGBOX = os.path.join(STAND_INS, "sing-box")

# Method name, request class, reply class, server streaming.
METHODS = [
    ("ConnectTunnel", pb.ConnectRequest, pb.ConnectResponse, False),
    ("DisconnectTunnel", pb.DisconnectRequest, pb.DisconnectResponse, False),
    ("GetStatus", pb.StatusRequest, pb.StatusResponse, False),
    ("ListServers", pb.ListServersRequest, pb.ListServersResponse, False),
    ("PingServers", pb.PingRequest, pb.PingResponse, True),
    ("SetProtocol", pb.SetProtocolRequest, pb.SetProtocolResponse, False),
    ("GetConfig", pb.GetConfigRequest, pb.GetConfigResponse, False),
    ("StreamStatus", pb.StatusRequest, pb.StatusUpdate, True),
]

# A complete sing-box configuration as the desktop program sends it.
RAW_SINGBOX_CONFIG = json.dumps({
    "log": {"level": "info"},
    "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": 0}],
    "outbounds": [{"type": "direct", "tag": "direct"}],
})


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


class Client:
    """The service's eight methods on one channel."""

    def __init__(self, port):
        self.channel = grpc.insecure_channel("127.0.0.1:%d" % port, options=[("grpc.enable_http_proxy", 0)])

    def close(self):
        self.channel.close()

    def method(self, name):
        for n, req, res, stream in METHODS:
            if n == name:
                make = self.channel.unary_stream if stream else self.channel.unary_unary
                return make("/korvald.Korvald/" + name, request_serializer=req.SerializeToString,
                            response_deserializer=res.FromString)
        raise KeyError(name)

    def raw(self, name, data, stream, timeout=5):
        """Calls `name` with request bytes as given."""
        make = self.channel.unary_stream if stream else self.channel.unary_unary
        call = make("/korvald.Korvald/" + name, request_serializer=lambda b: b, response_deserializer=lambda b: b)
        result = call(data, timeout=timeout)
        return list(result) if stream else result

    def __getattr__(self, name):
        return self.method(name)


class Korvald:
    """One korvald process with a data folder of its own."""

    def __init__(self, config_text=None, extra_args=(), env=None, program=None):
        self.dir = tempfile.mkdtemp(prefix="korvald-e2e-")
        os.chmod(self.dir, 0o755)
        self.program_data = os.path.join(self.dir, "ProgramData")
        self.data = os.path.join(self.program_data, "korvald")
        self.tmp = os.path.join(self.dir, "tmp")
        os.makedirs(self.data)
        os.makedirs(self.tmp)
        self.port = free_port()
        self.engine_pid_file = os.path.join(self.dir, "engine.pid")
        # The service takes engines only from beside itself or from its own
        # folder: the stand-in goes into the folder.
        self.engine = os.path.join(self.data, "sing-box")
        shutil.copy(SINGBOX, self.engine)
        if config_text is None:
            config_text = "singbox_binary: %s\n" % self.engine
        with open(os.path.join(self.data, "config.yaml"), "w") as f:
            f.write(config_text)
        self.env = dict(os.environ)
        self.env.update({
            "ProgramData": self.program_data,
            "TMPDIR": self.tmp,
            "WINDOWS_TOOLS_DIR": STAND_INS,
            "STAND_IN_LOG": os.path.join(self.dir, "windows-tools.log"),
            "STAND_IN_ENGINE": json.dumps({"pid_file": self.engine_pid_file, "interval_ms": 200}),
            # Engines started on this machine's own network: their block of
            # this machine is only recorded (tests in namespaces of their own
            # set "" for the real one).
            "KORVALD_ENGINE_REACH_RECORD": os.path.join(self.dir, "engine-reach.log"),
        })
        self.env.update(env or {})
        self.program = program or (KORVALD_RECORDED_REACH if self.env["KORVALD_ENGINE_REACH_RECORD"] else KORVALD)
        self.args = ["-socket", "127.0.0.1:%d" % self.port, "-log-level", "debug"] + list(extra_args)
        self.proc = None
        self.stderr_path = os.path.join(self.dir, "stderr.txt")
        # Where the service keeps its files (its log among them).
        self.folder = self.data
        # The folder it is started in (None: this process's).
        self.cwd = None

    def start_console(self):
        with open(self.stderr_path, "ab") as err:
            self.proc = subprocess.Popen([self.program, "-interactive"] + self.args, env=self.env,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err, cwd=self.cwd)
        self.wait_listening()
        return self

    def start_service(self):
        self.scm_output = os.path.join(self.dir, "service-output.txt")
        self.proc = subprocess.Popen([SERVICE_MANAGER, "run", "--output", self.scm_output, "--", self.program] + self.args,
                                     env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        return self

    def wait_listening(self, timeout=20):
        wait_for(lambda: self.entries("gRPC server listening (Windows)"), timeout, "korvald to listen")

    def client(self):
        return Client(self.port)

    @property
    def log_path(self):
        return os.path.join(self.folder, "daemon.log")

    def entries(self, message=None):
        return [e for e in read_json_lines(self.log_path) if message is None or e["message"] == message]

    def messages(self):
        return [e["message"] for e in self.entries()]

    def engine_pid(self):
        try:
            with open(self.engine_pid_file) as f:
                return int(f.read().strip())
        except (FileNotFoundError, ValueError):
            return None

    def stop(self, sig=signal.SIGTERM, timeout=30):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            return self.proc.wait(timeout)
        return self.proc.returncode if self.proc else None

    def cleanup(self):
        """Ends whatever is still running and removes the data folder."""
        if self.proc:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            for pipe in (self.proc.stdin, self.proc.stdout):
                if pipe:
                    pipe.close()
        pid = self.engine_pid()
        if pid and alive(pid):
            os.kill(pid, signal.SIGKILL)
        shutil.rmtree(self.dir, ignore_errors=True)


def read_json_lines(path):
    """The JSON objects of a file of one per line; none for a missing file."""
    try:
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A child that has ended but not been reaped counts as gone.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ")[-1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def descendants(root):
    """Process ids below `root`, read from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                ppid = int(f.read().rsplit(") ", 1)[1].split()[1])
        except (FileNotFoundError, ProcessLookupError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [root]
    while todo:
        for child in children.get(todo.pop(), []):
            out.append(child)
            todo.append(child)
    return [pid for pid in out if alive(pid)]


def subsequence(wanted, messages):
    """Whether `wanted` appear in `messages` in this order (others between)."""
    it = iter(messages)
    return all(any(m == w for m in it) for w in wanted)


class StreamCollector:
    """Reads a StreamStatus stream on a thread of its own."""

    def __init__(self, client):
        self.call = client.StreamStatus(pb.StatusRequest())
        self.updates = []
        self.error = None
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        try:
            for update in self.call:
                self.updates.append(update)
        except grpc.RpcError as e:
            self.error = e

    def states(self):
        return [(u.state, u.message) for u in self.updates if u.message != "updating stats"]

    def finish(self, timeout=10):
        self.thread.join(timeout)
        return not self.thread.is_alive()
