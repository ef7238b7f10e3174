"""A polkit authentication agent for one process, as a desktop's agent would
be for a session: it registers with polkitd for the process with this pid
(and its start time), then answers every BeginAuthentication the way it was
told to.

    /usr/bin/python3 agent.py --pid PID --answer approve|cancel|password
                              [--user NAME --password-file FILE] [--delay S]
                              [--hold FILE]
                              --log FILE

  approve   AuthenticationAgentResponse2 as root (we are root), as an agent
            would after a successful authentication
  cancel    the Cancelled error, as when the user closes the dialog
  password  polkit's own polkit-agent-helper-1 checks the password in FILE
            (read at each request) for NAME through PAM and answers polkitd
            itself
  --delay   answers S seconds after the request
  --hold    and not before FILE exists: an authentication that lasts as long
            as the test needs

It prints "registered" on stdout once polkitd has taken the registration,
and appends to the log one JSON line when a request comes ("asked") and one
when it is answered ("answer"). It runs until killed.
"""

import argparse
import json
import os
import subprocess
import sys
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

AUTHORITY = "org.freedesktop.PolicyKit1"
AUTHORITY_PATH = "/org/freedesktop/PolicyKit1/Authority"
AUTHORITY_IFACE = "org.freedesktop.PolicyKit1.Authority"
AGENT_PATH = "/org/tovrik/test/AuthenticationAgent"
HELPER = "/usr/lib/polkit-1/polkit-agent-helper-1"

INTERFACE = """
<node>
  <interface name="org.freedesktop.PolicyKit1.AuthenticationAgent">
    <method name="BeginAuthentication">
      <arg type="s" name="action_id" direction="in"/>
      <arg type="s" name="message" direction="in"/>
      <arg type="s" name="icon_name" direction="in"/>
      <arg type="a{ss}" name="details" direction="in"/>
      <arg type="s" name="cookie" direction="in"/>
      <arg type="a(sa{sv})" name="identities" direction="in"/>
    </method>
    <method name="CancelAuthentication">
      <arg type="s" name="cookie" direction="in"/>
    </method>
  </interface>
</node>
"""


def start_time(pid):
    """Field 22 of /proc/PID/stat, the start time polkit identifies a process by."""
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    # The command name in parentheses may itself hold spaces.
    return int(stat[stat.rindex(")") + 2:].split()[19])


def check_password(user, password, cookie):
    """Runs polkit's helper as an agent does: cookie on stdin, then the
    answers to PAM's prompts; the helper itself tells polkitd on success.
    Returns (succeeded, the helper's lines)."""
    helper = subprocess.Popen([HELPER, user], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True)
    helper.stdin.write(cookie + "\n")
    helper.stdin.flush()
    lines = []
    outcome = False
    for line in helper.stdout:
        line = line.rstrip("\n")
        lines.append(line)
        if line.startswith("PAM_PROMPT_ECHO_OFF") or line.startswith("PAM_PROMPT_ECHO_ON"):
            helper.stdin.write(password + "\n")
            helper.stdin.flush()
        elif line == "SUCCESS":
            outcome = True
            break
        elif line == "FAILURE":
            break
    helper.stdin.close()
    helper.wait()
    return outcome and helper.returncode == 0, lines


class Agent:
    def __init__(self, args):
        self.args = args
        self.bus = Gio.bus_get_sync(Gio.BusType.SYSTEM)
        info = Gio.DBusNodeInfo.new_for_xml(INTERFACE)
        self.bus.register_object(AGENT_PATH, info.interfaces[0], self.on_call)

    def register(self):
        subject = GLib.Variant("(sa{sv})", ("unix-process", {
            "pid": GLib.Variant("u", self.args.pid),
            "start-time": GLib.Variant("t", start_time(self.args.pid)),
        }))
        self.bus.call_sync(AUTHORITY, AUTHORITY_PATH, AUTHORITY_IFACE,
                           "RegisterAuthenticationAgent",
                           GLib.Variant.new_tuple(subject, GLib.Variant("s", "C.UTF-8"),
                                                  GLib.Variant("s", AGENT_PATH)),
                           None, Gio.DBusCallFlags.NONE, 10000, None)

    def log(self, entry):
        with open(self.args.log, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def on_call(self, _conn, _sender, _path, _iface, method, params, invocation):
        if method == "CancelAuthentication":
            self.log({"cancelled_by_polkitd": params.unpack()[0]})
            invocation.return_value(None)
            return
        action_id, message, _icon, details, cookie, identities = params.unpack()
        # The first identity offered, as polkitd typed it: the answer must
        # name one of them.
        first = params.get_child_value(5).get_child_value(0)
        self.log({"asked": time.monotonic(), "action": action_id, "message": message,
                  "details": details, "identities": identities})
        if self.args.delay or self.args.hold:
            # Answered later from the main loop, which meanwhile keeps serving:
            # after the delay, and with --hold once the test has made that file.
            def when_let_go():
                if self.args.hold and not os.path.exists(self.args.hold):
                    return True  # asked again in 20 ms
                self.answer(invocation, cookie, first)
                return False

            def after_delay():
                if when_let_go():
                    GLib.timeout_add(20, when_let_go)
                return False

            GLib.timeout_add(int(self.args.delay * 1000), after_delay)
        else:
            self.answer(invocation, cookie, first)

    def answer(self, invocation, cookie, identity):
        how = self.args.answer
        entry = {"answered": time.monotonic()}
        if how == "cancel":
            entry["answer"] = "cancelled"
            self.log(entry)
            invocation.return_dbus_error("org.freedesktop.PolicyKit1.Error.Cancelled",
                                         "Authentication dialog was dismissed by the user")
            return False
        if how == "approve":
            self.bus.call_sync(AUTHORITY, AUTHORITY_PATH, AUTHORITY_IFACE,
                               "AuthenticationAgentResponse2",
                               GLib.Variant.new_tuple(GLib.Variant("u", os.getuid()),
                                                      GLib.Variant("s", cookie),
                                                      identity),
                               None, Gio.DBusCallFlags.NONE, 10000, None)
            entry["answer"] = "approved"
        else:
            with open(self.args.password_file) as f:
                password = f.read().rstrip("\n")
            ok, lines = check_password(self.args.user, password, cookie)
            entry["answer"] = "password accepted" if ok else "password refused"
            entry["helper"] = lines
        self.log(entry)
        invocation.return_value(None)
        return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--answer", choices=("approve", "cancel", "password"), required=True)
    parser.add_argument("--user")
    parser.add_argument("--password-file")
    parser.add_argument("--delay", type=float, default=0)
    parser.add_argument("--hold")
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    agent = Agent(args)
    agent.register()
    print("registered", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    sys.exit(main())
