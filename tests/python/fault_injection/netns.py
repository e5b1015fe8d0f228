"""Test hosts in network namespaces of the test's own: one bridge in a namespace of its own, each
host's link on it through a veth pair, optionally delayed by a vde hub and wirefilter, and
partitions made with nftables in the hosts' namespaces. Everything made is removed by close()."""

from __future__ import annotations

import logging
import os
import secrets
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

log = logging.getLogger("kestrin.tests.netns")

# The benchmarking range: no machine of anyone's is there, and the namespaces reach nothing else.
SUBNET = "198.18.29"


def unavailable() -> str | None:
    """Why namespaces cannot be made here, in one line, or None."""
    if os.geteuid() != 0:
        return "the fault-injection test needs root to make network namespaces"
    for tool in ("ip", "nft"):
        if shutil.which(tool) is None:
            return f"the fault-injection test needs {tool} (scripts/test installs it)"
    probe = f"kfprobe{os.getpid()}{secrets.token_hex(2)}"
    made = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True,
                          env=tools_environment())
    if made.returncode != 0:
        reason = made.stderr.strip().splitlines() or [f"exit status {made.returncode}"]
        return f"the fault-injection test cannot make network namespaces: {reason[0]}"
    subprocess.run(["ip", "netns", "del", probe], capture_output=True, env=tools_environment())
    return None


def tools_environment() -> dict[str, str]:
    """The environment of the system's tools: without a sanitizer runtime the tests' own
    interpreter may preload."""
    return {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}


def _run(*command: str, stdin: str | None = None) -> str:
    done = subprocess.run(command, input=stdin, capture_output=True, text=True, timeout=30,
                          env=tools_environment())
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed: {done.stderr.strip()}")
    return done.stdout


def _stop(process: subprocess.Popen) -> None:
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class Network:
    """Hosts 0..count-1 at SUBNET.(10 + i), each in its own namespace, on one bridge; with a
    delay of delay_ms (± jitter_ms) each way on each host's link when vde is installed."""

    def __init__(self, count: int, folder: Path, delay_ms: float = 0.0,
                 jitter_ms: float = 0.0) -> None:
        self.prefix = f"kf{os.getpid() % 100000}{secrets.token_hex(3)}"
        self.folder = folder
        # vde's sockets, in a folder short enough for a socket's path wherever the logs are.
        self.sockets = Path(tempfile.mkdtemp(prefix="kf"))
        self.hub = f"{self.prefix}-net"
        self.hosts = [f"{self.prefix}-h{i}" for i in range(count)]
        self.processes: list[subprocess.Popen] = []
        self.namespaces: list[str] = []
        self.delay_note = ""
        try:
            self._build(delay_ms, jitter_ms)
        except BaseException:
            self.close()
            raise

    @staticmethod
    def address(host: int) -> str:
        return f"{SUBNET}.{10 + host}"

    @staticmethod
    def _mac(host: int) -> str:
        return f"02:29:00:00:00:{10 + host:02x}"

    def _add_namespace(self, name: str) -> None:
        _run("ip", "netns", "add", name)
        self.namespaces.append(name)
        _run("ip", "-n", name, "link", "set", "lo", "up")

    def _build(self, delay_ms: float, jitter_ms: float) -> None:
        self._add_namespace(self.hub)
        _run("ip", "-n", self.hub, "link", "add", "br0", "type", "bridge")
        _run("ip", "-n", self.hub, "link", "set", "br0", "up")
        for index, host in enumerate(self.hosts):
            self._add_namespace(host)
            _run("ip", "-n", host, "link", "add", "eth0", "address", self._mac(index), "type",
                 "veth", "peer", "name", f"p{index}", "netns", self.hub)
            _run("ip", "-n", host, "addr", "add", f"{self.address(index)}/24", "dev", "eth0")
            _run("ip", "-n", host, "link", "set", "eth0", "up")
        # Static neighbours: no ARP through the delayed links.
        for index, host in enumerate(self.hosts):
            for other in range(len(self.hosts)):
                if other != index:
                    _run("ip", "-n", host, "neigh", "replace", self.address(other), "lladdr",
                         self._mac(other), "dev", "eth0", "nud", "permanent")
        tools = all(shutil.which(tool) for tool in ("vde_switch", "wirefilter"))
        if delay_ms > 0 and not tools:
            self.delay_note = ("links not delayed: vde_switch and wirefilter are not installed "
                               "(Debian's vde-switch and vde-wirefilter; the kernel lacks netem)")
            log.warning("%s", self.delay_note)
        for index in range(len(self.hosts)):
            if delay_ms > 0 and tools:
                self._delayed_link(index, delay_ms, jitter_ms)
            else:
                _run("ip", "-n", self.hub, "link", "set", f"p{index}", "master", "br0", "up")

    def _delayed_link(self, index: int, delay_ms: float, jitter_ms: float) -> None:
        """The host's veth on a bridge of its own with tap A; a vde hub on A, wirefilter between
        the hub and tap B, and B on the network's bridge: both directions delayed."""
        hub, a, b, side = self.hub, f"ta{index}", f"tb{index}", f"d{index}"
        _run("ip", "-n", hub, "link", "add", side, "type", "bridge")
        _run("ip", "-n", hub, "link", "set", side, "up")
        _run("ip", "-n", hub, "link", "set", f"p{index}", "master", side, "up")
        for tap, bridge in ((a, side), (b, "br0")):
            _run("ip", "-n", hub, "tuntap", "add", tap, "mode", "tap")
            _run("ip", "-n", hub, "link", "set", tap, "master", bridge, "up")
        socket_dir = self.sockets / f"vde{index}"
        self.spawn(hub, ["vde_switch", "--hub", "--tap", a, "--sock", str(socket_dir)],
                   self.folder / f"vde{index}.log")
        deadline = time.monotonic() + 10
        while not (socket_dir / "ctl").exists():
            if time.monotonic() > deadline:
                raise RuntimeError(f"vde_switch made no socket in {socket_dir}")
            time.sleep(0.02)
        delay = f"{delay_ms:g}+{jitter_ms:g}" if jitter_ms else f"{delay_ms:g}"
        self.spawn(hub, ["wirefilter", "-v", f"{socket_dir}:tap://{b}", "-d", delay],
                   self.folder / f"wirefilter{index}.log")

    def spawn(self, namespace: str, command: list[str], output: Path,
              env: dict[str, str] | None = None) -> subprocess.Popen:
        """Starts command in the namespace, its output to a file; its stdin stays open (vde's
        tools end at its end) until the process is stopped. env is the tools' by default."""
        with open(output, "wb") as sink:
            process = subprocess.Popen(["ip", "netns", "exec", namespace, *command],
                                       stdin=subprocess.PIPE, stdout=sink,
                                       stderr=subprocess.STDOUT, start_new_session=True,
                                       env=tools_environment() if env is None else env)
        self.processes.append(process)
        return process

    def stop(self, process: subprocess.Popen) -> None:
        _stop(process)
        if process.stdin is not None:
            process.stdin.close()

    def run(self, host: int, *command: str, stdin: str | None = None) -> str:
        return _run("ip", "netns", "exec", self.hosts[host], *command, stdin=stdin)

    # --- faults -----------------------------------------------------------------------------

    def partition(self, host: int, peer: int) -> None:
        """Drops every packet between host and peer, in host's namespace."""
        other = self.address(peer)
        self.run(host, "nft", "-f", "-", stdin=(
            "table inet kfault {\n"
            f"  chain input {{ type filter hook input priority 0; ip saddr {other} drop; }}\n"
            f"  chain output {{ type filter hook output priority 0; ip daddr {other} drop; }}\n"
            "}\n"))

    def heal(self, host: int) -> None:
        self.run(host, "nft", "delete", "table", "inet", "kfault")

    # --- the end ----------------------------------------------------------------------------

    def close(self) -> None:
        """Stops every process started here and any left in the namespaces, then removes the
        namespaces (with them every link and bridge)."""
        for process in reversed(self.processes):
            try:
                self.stop(process)
            except OSError:
                pass
        for namespace in self.namespaces:
            left = subprocess.run(["ip", "netns", "pids", namespace], capture_output=True,
                                  text=True, env=tools_environment()).stdout.split()
            for pid in left:
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
        for namespace in reversed(self.namespaces):
            subprocess.run(["ip", "netns", "del", namespace], capture_output=True,
                           env=tools_environment())
        self.namespaces.clear()
        shutil.rmtree(self.sockets, ignore_errors=True)
