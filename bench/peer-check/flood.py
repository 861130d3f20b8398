"""The service's CPU per connection while the machine holds many sockets: 20,000 loopback TCP
sockets are opened (any account can), then connections to the service are opened and closed at
100 a second, for as many seconds as asked, in three ways: a peer that closes its connection at
once (gone before the service can ask who owns it: the kernel names no owner), one that resets
it at once (gone before the service reads its addresses), and one that sends GET /ping and
reads the answer. The figure is the service's CPU time (user + system, from /proc) over the
connections made, with the same time of idling taken off. For scale it also gives what one
read of the machine's socket table (/proc/net/tcp) costs here.

Usage: python3 flood.py <service binary> [seconds per way, default 10] [sockets, default 20000]
Prints figures only; it never fails on a time.
"""
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import time

binary = sys.argv[1]
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
held = int(sys.argv[3]) if len(sys.argv) > 3 else 20000
RATE = 100

home = tempfile.mkdtemp(prefix="zx-bench-flood-")
kubeconfig = os.path.join(home, "kubeconfig")
with open(kubeconfig, "w") as f:
    f.write("apiVersion: v1\nkind: Config\nclusters: []\ncontexts: []\nusers: []\n")
service = subprocess.Popen([binary, "-port", "0", "-kubeconfig", kubeconfig],
                           env={"PATH": os.environ.get("PATH", ""), "HOME": home},
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
port = None
log = ""
while port is None:
    line = service.stderr.readline()
    if not line:
        sys.exit("flood: the service ended: " + log)
    log += line
    m = re.search(r'"address":"127\.0\.0\.1:(\d+)', line)
    if m and "Server starting" in line:
        port = int(m.group(1))
# The rest of its log is read between the measurements (refusals are logged once a second).
os.set_blocking(service.stderr.fileno(), False)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


refusal_lines = 0
refusals_counted = 0


def drain():
    # Counts the refusal lines and the refusals they stand for (a line and those held back).
    global refusal_lines, refusals_counted
    try:
        while True:
            chunk = service.stderr.read(65536)
            if not chunk:
                break
            for line in chunk.splitlines():
                if "connection refused" in line:
                    refusal_lines += 1
                    m = re.search(r'"suppressed":"(\d+)"', line)
                    refusals_counted += 1 + (int(m.group(1)) if m else 0)
    except (BlockingIOError, TypeError):
        pass


# The machine's many sockets: pairs on a listener, held by helper processes of at most 8,000
# each (a process may have too few descriptors for all of them).
def hold(count):
    read_end, write_end = os.pipe()
    done_read, done_write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        os.close(done_write)
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(4096)
        kept = []
        try:
            for _ in range(count // 2):
                c = socket.create_connection(listener.getsockname())
                a, _ = listener.accept()
                kept += [c, a]
        except OSError:
            pass
        os.write(write_end, f"{len(kept)}\n".encode())
        os.read(done_read, 1)  # until the bench ends
        os._exit(0)
    os.close(write_end)
    os.close(done_read)
    got = int(os.read(read_end, 64).decode().strip() or 0)
    return pid, done_write, got


holders = []
left = held
while left > 0:
    holders.append(hold(min(left, 8000)))
    left -= min(left, 8000)
sockets = sum(h[2] for h in holders)
t0 = time.perf_counter()
with open("/proc/net/tcp") as f:
    rows = sum(1 for _ in f) - 1
scan_ms = (time.perf_counter() - t0) * 1000


def close_at_once():
    s = socket.socket()
    s.connect(("127.0.0.1", port))
    s.close()  # lingers in the kernel, held by no process: the kernel names no owner


def reset_at_once():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.connect(("127.0.0.1", port))
    s.close()


def ping():
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    while s.recv(4096):
        pass
    s.close()


def measure(connect):
    drain()
    start = cpu_seconds(service.pid)
    begin = time.monotonic()
    n = 0
    while time.monotonic() - begin < seconds:
        connect()
        n += 1
        pause = begin + n / RATE - time.monotonic()
        if pause > 0:
            time.sleep(pause)
    time.sleep(0.5)  # the last look-ups finish
    used = cpu_seconds(service.pid) - start
    drain()
    return n, used


idle_start = cpu_seconds(service.pid)
time.sleep(seconds + 0.5)
idle = cpu_seconds(service.pid) - idle_start

print(f"{sockets} sockets held ({rows} rows in /proc/net/tcp; one read of it: {scan_ms:.1f} ms); "
      f"{RATE} connections a second for {seconds:.0f} s each way; service idle: {idle * 1000:.0f} ms CPU")
for name, connect in (("peer closed before its owner is read", close_at_once),
                      ("peer reset before its addresses are read", reset_at_once),
                      ("GET /ping, then close", ping)):
    n, used = measure(connect)
    busy = max(0.0, used - idle)
    print(f"  {name:<52} {n:>5} connections: service CPU {used * 1000:7.0f} ms, "
          f"{busy * 1000 / max(n, 1):6.3f} ms per connection, {busy / seconds:5.2f} cores")

service.terminate()
service.wait(timeout=20)
drain()
print(f"  refusals logged: {refusal_lines} lines standing for about {refusals_counted} refused connections")
for pid, done, _ in holders:
    os.close(done)
    os.waitpid(pid, 0)
