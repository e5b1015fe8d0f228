"""A redis-server of the tests' own on a free loopback port, without persistence."""

from __future__ import annotations

import select
import shutil
import socket
import subprocess
import threading
import time
from pathlib import Path


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class RedisServer:
    """Starts, stops and restarts one redis-server on one port; its data lives only in memory."""

    def __init__(self, binary: str, folder: Path, options: tuple[str, ...] = (),
                 port: int | None = None) -> None:
        self.binary = binary
        self.folder = folder
        self.options = options
        self.port = free_port() if port is None else port
        self.process: subprocess.Popen[bytes] | None = None

    @property
    def url(self) -> str:
        return f"redis://127.0.0.1:{self.port}/0"

    def start(self) -> None:
        self.process = subprocess.Popen(
            [self.binary, "--port", str(self.port), "--bind", "127.0.0.1", "--save", "",
             "--appendonly", "no", "--daemonize", "no", "--dir", str(self.folder),
             *self.options],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while True:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as connection:
                    connection.sendall(b"PING\r\n")
                    if connection.recv(16).startswith(b"+PONG"):
                        return
            except OSError:
                pass
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"redis-server did not start on port {self.port}")
            time.sleep(0.02)

    def stop(self) -> None:
        if self.process is not None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            self.process = None


def binary() -> str | None:
    return shutil.which("redis-server") or next(
        (path for path in ("/usr/bin/redis-server", "/usr/sbin/redis-server")
         if Path(path).is_file()), None)


class Proxy:
    """A TCP relay on a free loopback port to a server's port, which can stop relaying (a
    partition that keeps connections open), drop its connections and hold new ones unanswered
    for a while (a network blip), or write bytes of its own to every client (something between
    client and server that is not Redis)."""

    def __init__(self, port: int) -> None:
        self.target = port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.relaying = threading.Event()
        self.relaying.set()
        self.accepting = threading.Event()
        self.accepting.set()
        self.closed = threading.Event()
        self.clients: list[socket.socket] = []
        self.ends: list[socket.socket] = []
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.threads[0].start()

    @property
    def url(self) -> str:
        return f"redis://127.0.0.1:{self.port}/0"

    def _accept(self) -> None:
        while not self.closed.is_set():
            try:
                if not self.accepting.wait(0.05) or not select.select([self.listener], [], [],
                                                                      0.05)[0]:
                    continue
                client, _ = self.listener.accept()
            except (OSError, ValueError):
                return
            server = socket.create_connection(("127.0.0.1", self.target))
            self.clients.append(client)
            self.ends += [client, server]
            for source, sink in ((client, server), (server, client)):
                thread = threading.Thread(target=self._pump, args=(source, sink), daemon=True)
                self.threads.append(thread)
                thread.start()

    def _pump(self, source: socket.socket, sink: socket.socket) -> None:
        try:
            while not self.closed.is_set():
                ready = select.select([source], [], [], 0.05)[0]
                if not self.relaying.is_set() or not ready:
                    self.relaying.wait(0.05)
                    continue
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
        except (OSError, ValueError):
            pass
        for end in (source, sink):
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            end.close()

    def blip(self) -> None:
        """Drops every connection and answers new ones only once resumed."""
        self.accepting.clear()
        for end in self.ends:
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self.clients.clear()

    def inject(self, data: bytes) -> None:
        for client in self.clients:
            try:
                client.sendall(data)
            except OSError:
                pass

    def close(self) -> None:
        self.closed.set()
        self.relaying.set()
        self.listener.close()
        for thread in self.threads:
            thread.join(5)
        for end in self.ends:
            end.close()


def _bus_free_port() -> int:
    """A free port whose cluster bus port, 10000 above it, is free too."""
    while True:
        port = free_port()
        if port + 10000 < 65536:
            try:
                with socket.socket() as probe:
                    probe.bind(("127.0.0.1", port + 10000))
                return port
            except OSError:
                pass


class RedisCluster:
    """Three redis-servers in cluster mode on loopback ports, each a primary of a third of the
    slots, without replicas."""

    def __init__(self, binary: str, folder: Path) -> None:
        self.servers = []
        for index in range(3):
            (folder / str(index)).mkdir()
            self.servers.append(RedisServer(binary, folder / str(index), (
                "--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf",
                "--cluster-node-timeout", "5000"), _bus_free_port()))

    def start(self) -> None:
        try:
            for server in self.servers:
                server.start()
            cli = shutil.which("redis-cli") or str(
                Path(self.servers[0].binary).with_name("redis-cli"))
            subprocess.run([cli, "--cluster", "create",
                            *(f"127.0.0.1:{server.port}" for server in self.servers),
                            "--cluster-replicas", "0", "--cluster-yes"],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=60, check=True)
            deadline = time.monotonic() + 30
            while not all(self._ready(server.port) for server in self.servers):
                if time.monotonic() > deadline:
                    raise RuntimeError("the cluster did not come up")
                time.sleep(0.05)
        except BaseException:
            self.stop()
            raise

    @staticmethod
    def _ready(port: int) -> bool:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as connection:
            connection.sendall(b"CLUSTER INFO\r\n")
            return b"cluster_state:ok" in connection.recv(4096)

    def stop(self) -> None:
        for server in self.servers:
            server.stop()
