#!/usr/bin/python3
"""A scriptable stand-in for the worker relay.

Started as `fake_relay.py SCRIPT`, it runs SCRIPT one line at a time:

  emit JSON          write JSON as one event line on standard output
  raw TEXT           write TEXT as a line as it is (for malformed lines)
  stderr TEXT        write TEXT as a line on standard error
  expect KIND        read command lines until one of that kind; the end of
                     standard input before it ends the relay with status 3,
                     and none within 60 s with status 5 (saying so on
                     standard error)
  log PATH           append every command line read to PATH
  sleep MS           wait MS milliseconds
  ignore_sigterm     ignore SIGTERM from now on
  grandchild PIDFILE start a child that holds standard output open for 60 s
                     and write its pid to PIDFILE
  stderr_grandchild PIDFILE  the same, holding standard error open instead
  exit CODE          end with that status
  drain              read standard input until its end; an end that has not
                     come within 120 s ends the relay with status 5

At the end of the script the relay exits with status 0. The limits keep a
client that never sends what the script waits for from waiting on the relay
for ever: the relay ends instead, and the client sees its worker exit.
"""
import json
import os
import select
import signal
import subprocess
import sys
import time

EXPECT_SECONDS = 60
DRAIN_SECONDS = 120

log_path = None
unread = b""


def read_command(limit, waiting_for):
    """The next command line, or None at the end of standard input; waits
    for it at most `limit` seconds."""
    global unread
    deadline = time.monotonic() + limit
    while b"\n" not in unread:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([0], [], [], left)[0]:
            sys.stderr.write("fake relay: %s did not come within %d s\n" % (waiting_for, limit))
            sys.stderr.flush()
            os._exit(5)
        chunk = os.read(0, 65536)
        if not chunk:
            break
        unread += chunk
    line, newline, unread = unread.partition(b"\n")
    if not line and not newline:
        return None
    line += newline
    if log_path:
        with open(log_path, "ab") as log:
            log.write(line)
    return json.loads(line)


def emit(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def main():
    global log_path
    with open(sys.argv[1]) as script:
        steps = [line.rstrip("\n") for line in script if line.strip()]
    for step in steps:
        action, _, argument = step.partition(" ")
        if action == "emit" or action == "raw":
            emit(argument)
        elif action == "stderr":
            sys.stderr.write(argument + "\n")
            sys.stderr.flush()
        elif action == "expect":
            while True:
                command = read_command(EXPECT_SECONDS, "the command `%s`" % argument)
                if command is None:
                    sys.exit(3)
                if command.get("kind") == argument:
                    break
        elif action == "log":
            log_path = argument
        elif action == "sleep":
            time.sleep(int(argument) / 1000)
        elif action == "ignore_sigterm":
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
        elif action == "grandchild":
            child = subprocess.Popen(["sleep", "60"], stdout=sys.stdout, stdin=subprocess.DEVNULL)
            with open(argument, "w") as pidfile:
                pidfile.write(str(child.pid))
        elif action == "stderr_grandchild":
            child = subprocess.Popen(["sleep", "60"], stdout=subprocess.DEVNULL, stderr=sys.stderr,
                                     stdin=subprocess.DEVNULL)
            with open(argument, "w") as pidfile:
                pidfile.write(str(child.pid))
        elif action == "exit":
            sys.stdout.flush()
            os._exit(int(argument))
        elif action == "drain":
            while read_command(DRAIN_SECONDS, "the end of standard input") is not None:
                pass
        else:
            sys.stderr.write("fake relay: unknown step: %s\n" % step)
            sys.exit(2)


main()
