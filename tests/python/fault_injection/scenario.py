"""One fault-injection run: Redis on host 0, two processes on each of hosts 1 to 3 running the
workers' random operations, and a schedule of partitions, pauses and restarts of Redis and drops of
its subscribers' connections meanwhile. It gives the run's History; whatever happens, every process
and namespace it made is gone when it returns."""

from __future__ import annotations

import json
import logging
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

from history import Fault, History
from netns import Network

log = logging.getLogger("kestrin.tests.faults")

WORKER = Path(__file__).with_name("worker.py")
REDIS_HOST = 0
PORT = 6379
KEYS = 36
HOT_KEYS = 4
# The run: a start-up, then faults in the middle, then a quiet end longer than any recovery.
WARM_UP = 3.0
RUN = 40.0
QUIET_END = 7.0
# Each process: (host, mode, name); "fork" starts a second process named in fork_name.
PROCESSES = [(1, "fork", "h1-preloaded"), (2, "sync", "h2-sync"), (2, "async", "h2-async"),
             (3, "sync", "h3-a"), (3, "sync", "h3-b")]
FORK_NAME = "h1-forked"
SETTINGS = {"lock_timeout": 1.0, "backoff": 0.2}
# The README's client settings.
SOCKET_TIMEOUT = 0.5


# Sends argv[3] to the server at argv[1]:argv[2] until its reply starts with argv[4].
_COMMAND = """
import socket, sys, time
deadline = time.monotonic() + 20
while time.monotonic() < deadline:
    try:
        with socket.create_connection((sys.argv[1], int(sys.argv[2])), 1) as connection:
            connection.sendall(sys.argv[3].encode() + b"\\r\\n")
            if connection.recv(64).startswith(sys.argv[4].encode()):
                sys.exit(0)
    except OSError:
        pass
    time.sleep(0.02)
sys.exit(1)
"""


@dataclass
class Run:
    history: History
    seed: int
    network_note: str


class Redis:
    """redis-server on host 0 of the network: started, paused, resumed and restarted."""

    def __init__(self, network: Network, folder: Path, binary: str) -> None:
        self.network = network
        self.folder = folder
        self.binary = binary
        self.process: subprocess.Popen | None = None
        self.starts = 0

    def start(self) -> None:
        self.starts += 1
        self.process = self.network.spawn(
            self.network.hosts[REDIS_HOST],
            [self.binary, "--port", str(PORT), "--bind", Network.address(REDIS_HOST),
             "--protected-mode", "no", "--save", "", "--appendonly", "no", "--dir",
             str(self.folder)], self.folder / f"redis-{self.starts}.log")
        self.wait_reachable()

    def command(self, host: int, command: str, expected: bytes) -> None:
        """Sends an inline command from host until the reply starts with expected (20 s at
        most)."""
        self.network.run(host, sys.executable, "-c", _COMMAND, Network.address(REDIS_HOST),
                         str(PORT), command, expected.decode())

    def wait_reachable(self) -> None:
        self.command(1, "PING", b"+PONG")

    def drop_subscribers(self) -> None:
        """Closes every subscriber's connection, as a proxy or a server's timeout may: redis-py
        reconnects by itself."""
        self.command(REDIS_HOST, "CLIENT KILL TYPE pubsub", b":")

    def pause(self) -> None:
        self._signal(signal.SIGSTOP)

    def resume(self) -> None:
        self._signal(signal.SIGCONT)

    def _signal(self, number: int) -> None:
        if self.process is not None:
            os.kill(self.process.pid, number)

    def stop(self) -> None:
        if self.process is not None:
            self.resume()
            self.network.stop(self.process)
            self.process = None


Planned = list[tuple[str, int, float, float]]


def _schedule(chooser: random.Random, begin: float, end: float) -> Planned:
    """(kind, host, start, length) of each fault, each kind at least once, apart by quiet gaps."""
    kinds = ["pause", "restart", "partition", "partition", "drop", "pause", "restart", "drop"]
    chooser.shuffle(kinds)
    hosts = [1, 2, 3]
    chooser.shuffle(hosts)
    planned: Planned = []
    at = begin
    for kind in kinds:
        length = 0.0 if kind == "drop" else chooser.uniform(1.5, 2.5)
        if at + length > end:
            break
        host = hosts[len(planned) % 3] if kind == "partition" else REDIS_HOST
        planned.append((kind, host, at, length))
        at += length + chooser.uniform(1.5, 2.5)
    return planned


def _memory_folder(folder: Path) -> Path:
    """A folder in memory for the source and the logs, where no other work's disk writes can
    hold up a write (the kernel throttles writers of a busy disk for seconds): the run's own
    folder where there is no /dev/shm."""
    memory = Path("/dev/shm")
    place = memory if memory.is_dir() and os.access(memory, os.W_OK) else folder
    return Path(tempfile.mkdtemp(prefix="kestrin-faults-", dir=place))


def _worker_config(work: Path, index: int, host: int, mode: str, name: str, start: float,
                   seed: int) -> dict:
    return {"redis_host": Network.address(REDIS_HOST), "redis_port": PORT,
            "namespace": f"faults[{work.name}]", "source": str(work / "source"),
            "log": str(work / f"{name}.jsonl"), "fork_log": str(work / f"{FORK_NAME}.jsonl"),
            "fork_name": FORK_NAME, "name": name, "mode": mode, "seed": seed * 100 + index,
            "keys": KEYS, "hot_keys": HOT_KEYS, "socket_timeout": SOCKET_TIMEOUT, "start": start,
            "until": start + RUN, "max_operations": 40_000,
            **SETTINGS}


def run(folder: Path, redis_binary: str, seed: int, delay_ms: float = 1.0,
        jitter_ms: float = 0.5) -> Run:
    """The run, its logs and the tools' output left in folder."""
    work = _memory_folder(folder)
    try:
        return _run_in(folder, work, redis_binary, seed, delay_ms, jitter_ms)
    finally:
        # The logs stay beside the others, for reading the run again.
        for log_file in work.glob("*.jsonl"):
            shutil.move(log_file, folder / log_file.name)
        shutil.rmtree(work, ignore_errors=True)


def _run_in(folder: Path, work: Path, redis_binary: str, seed: int, delay_ms: float,
            jitter_ms: float) -> Run:
    source = work / "source"
    source.mkdir()
    for key in range(KEYS):
        (source / str(key)).write_text("0")
    network = Network(4, folder, delay_ms=delay_ms, jitter_ms=jitter_ms)
    faults: list[Fault] = []
    host_of = {FORK_NAME: 1}
    server = Redis(network, folder, redis_binary)
    try:
        server.start()
        start = time.monotonic() + WARM_UP
        workers = []
        for index, (host, mode, name) in enumerate(PROCESSES):
            host_of[name] = host
            config = _worker_config(work, index, host, mode, name, start, seed)
            workers.append(network.spawn(network.hosts[host],
                                         [sys.executable, "-P", str(WORKER), json.dumps(config)],
                                         folder / f"{name}.out", env=dict(os.environ)))
        chooser = random.Random(seed)
        for kind, host, at, length in _schedule(chooser, start + 3.0, start + RUN - QUIET_END):
            time.sleep(max(0.0, at - time.monotonic()))
            began = time.monotonic()
            if kind == "partition":
                network.partition(host, REDIS_HOST)
            elif kind == "pause":
                server.pause()
            elif kind == "restart":
                server.stop()
            else:
                server.drop_subscribers()
            time.sleep(length)
            mended = time.monotonic()
            if kind == "partition":
                network.heal(host)
            elif kind == "pause":
                server.resume()
            elif kind == "restart":
                server.start()
            faults.append(Fault(kind, frozenset({host}) if kind == "partition" else None, began,
                                time.monotonic(), mended))
            log.info("%s of host %d from %.3f to %.3f", kind, host, began, faults[-1].b)
        for worker in workers:
            try:
                worker.wait(max(1.0, start + RUN + 30 - time.monotonic()))
            except subprocess.TimeoutExpired:
                pass
        ended = [(name, worker.returncode) for (_, _, name), worker in zip(PROCESSES, workers)]
        failed = [f"{name} ({code}): {(folder / f'{name}.out').read_text()[-2000:]}"
                  for name, code in ended if code != 0]
        if failed:
            raise RuntimeError("workers did not end cleanly: " + "\n".join(failed))
    finally:
        try:
            # A paused server is resumed first, so that it can end.
            server.stop()
        finally:
            network.close()
    (folder / "faults.json").write_text(json.dumps(
        [{"kind": fault.kind, "hosts": None if fault.hosts is None else sorted(fault.hosts),
          "a": fault.a, "b": fault.b, "mended": fault.mended} for fault in faults]))
    (folder / "hosts.json").write_text(json.dumps(host_of))
    logs = sorted(work.glob("*.jsonl"))
    return Run(History.read(logs, faults, host_of, KEYS), seed, network.delay_note)
