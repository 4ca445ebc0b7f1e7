#!/usr/bin/python3
"""A relay between WebKitWebDriver and the program's automation server, recording
every message that crosses it:

    automation_relay.py <host:port> <log> <port file>

WebKitWebDriver starts the program with WEBKIT_INSPECTOR_SERVER set to the address
it will connect to. The wrapper that starts the program runs this relay on that
address first; the relay writes the port it chose for the program to <port file>,
and the program is started with that port instead. Each message, in either
direction, becomes one line of <log>: the time, the direction, the message's name
and its JSON text (the automation protocol's commands, their answers and events).
Nothing is changed on the way.

A message is a 32-bit big-endian body size, a byte of flags, then the body: the message's name ending
in a zero byte and its parameters as a serialized GVariant, whose JSON text is read
out of it as the run of bytes from its first "{" to its last "}".
"""

import os
import socket
import sys
import threading
import time



class Log:
    def __init__(self, path):
        self.out = open(path, "a", buffering=1, encoding="utf-8", errors="replace")
        self.lock = threading.Lock()

    def write(self, text):
        with self.lock:
            self.out.write("%.3f %s\n" % (time.monotonic(), text))


def describe(body):
    name, _, parameters = body.partition(b"\0")
    first, last = parameters.find(b"{"), parameters.rfind(b"}")
    text = parameters[first:last + 1].decode(errors="replace") if first >= 0 and last > first else \
        "(%d bytes)" % len(parameters)
    if len(text) > 1500:  # its head and its tail, where an answer's id is
        text = "%s...(%d bytes)...%s" % (text[:1200], len(text), text[-200:])
    return "%s %s" % (name.decode(errors="replace"), text)


def pump(source, sink, direction, log):
    """Copies source to sink until either ends, logging each whole message."""
    pending = b""
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
            pending += data
            while len(pending) >= 5:
                size = int.from_bytes(pending[:4], "big")
                if len(pending) < 5 + size:
                    break
                log.write("%s %s" % (direction, describe(pending[5:5 + size])))
                pending = pending[5 + size:]
    except OSError as error:
        log.write("%s ended: %s" % (direction, error))
    finally:
        log.write("%s closed" % direction)
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def serve(listener, upstream_port, log):
    while True:
        driver, _ = listener.accept()
        # The program may not listen yet: the driver's own retries are ours now.
        deadline = time.monotonic() + 60
        while True:
            try:
                program = socket.create_connection(("127.0.0.1", upstream_port))
                break
            except OSError:
                if time.monotonic() > deadline:
                    log.write("the program never accepted the connection")
                    driver.close()
                    return
                time.sleep(0.05)
        log.write("connected")
        for a, b, direction in ((driver, program, "driver->program"), (program, driver, "program->driver")):
            threading.Thread(target=pump, args=(a, b, direction, log), daemon=True).start()


def main():
    # Ends with the wrapper that started it, which ends with the program.
    import ctypes
    import signal
    ctypes.CDLL("libc.so.6").prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    if os.getppid() == 1:
        return
    host, port = sys.argv[1].rsplit(":", 1)
    log = Log(sys.argv[2])
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, int(port)))
    listener.listen(4)
    # A port for the program: free now, and only this process knows of it.
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    upstream = probe.getsockname()[1]
    probe.close()
    with open(sys.argv[3] + ".tmp", "w") as out:
        out.write(str(upstream))
    os.rename(sys.argv[3] + ".tmp", sys.argv[3])
    serve(listener, upstream, log)
    threading.Event().wait()


if __name__ == "__main__":
    main()
