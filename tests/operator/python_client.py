"""Debian's Python Kubernetes client through the service's proxy route: exec and port-forward,
which go over WebSockets that carry the server's own address as their Origin.

Usage: python_client.py <kubeconfig> <namespace> <pod>
Prints one line per step; the C++ test (python_client_test.cpp) reads them.
"""
import socket
import sys

from kubernetes import client, config
from kubernetes.stream import portforward, stream

kubeconfig, namespace, pod = sys.argv[1:]
config.load_kube_config(config_file=kubeconfig)
api = client.CoreV1Api()

out = stream(api.connect_get_namespaced_pod_exec, pod, namespace, command=["echo", "through the proxy"],
             stderr=True, stdin=False, stdout=True, tty=False)
print("exec: " + out.strip(), flush=True)

forward = portforward(api.connect_get_namespaced_pod_portforward, pod, namespace, ports="8080")
sock = forward.socket(8080)
sock.settimeout(10)
sock.sendall(b"over the python client")
got = b""
while b"over the python client" not in got:
    piece = sock.recv(4096)
    if not piece:
        break
    got += piece
print("port-forward: " + got.decode(errors="replace"), flush=True)
sock.shutdown(socket.SHUT_WR)
sock.close()
forward.close()
