#!/usr/bin/python3
"""A scriptable stand-in for the worker relay.

Started as `fake_relay.py SCRIPT`, it runs SCRIPT one line at a time:

  emit JSON          write JSON as one event line on standard output
  raw TEXT           write TEXT as a line as it is (for malformed lines)
  stderr TEXT        write TEXT as a line on standard error
  expect KIND        read command lines until one of that kind; the end of
                     standard input before it ends the relay with status 3
  log PATH           append every command line read to PATH
  sleep MS           wait MS milliseconds
  ignore_sigterm     ignore SIGTERM from now on
  grandchild PIDFILE start a child that holds standard output open for 60 s
                     and write its pid to PIDFILE
  stderr_grandchild PIDFILE  the same, holding standard error open instead
  exit CODE          end with that status
  drain              read standard input until its end

At the end of the script the relay exits with status 0.
"""
import json
import os
import signal
import subprocess
import sys
import time

log_path = None


def read_command():
    line = sys.stdin.buffer.readline()
    if not line:
        return None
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
                command = read_command()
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
            while read_command() is not None:
                pass
        else:
            sys.stderr.write("fake relay: unknown step: %s\n" % step)
            sys.exit(2)


main()
