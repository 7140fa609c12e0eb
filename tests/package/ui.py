#!/usr/bin/python3
"""Drives the installed client's window the way a member does, without WebDriver (a release
build has no automation): the page is read through the accessibility tree (AT-SPI, the same tree
a screen reader sees) and clicked and typed into with real X input (xdotool).

    ui.py <pid> wait  <role> <regex> [seconds]   an element whose name or text matches appears
    ui.py <pid> gone  <role> <regex> [seconds]   no element matches any more
    ui.py <pid> click <role> <regex> [seconds]   waits for it, then clicks its middle
    ui.py <pid> fill  <role> <regex> <text>      clicks until it has the focus, then types
    ui.py <pid> checked <role> <regex> [seconds] the element is checked (a switch turned on)
    ui.py <pid> text  <role> <regex>             prints the element's text
    ui.py <pid> dump                             prints the tree (role, name, text)
    ui.py - menu <desktop-id> <icon>             the menu entry and its icon, as a desktop sees them

<role> is an AT-SPI role name ("push button", "entry", "page tab", ...; "-" for any). Each
command exits 0 when it succeeded; on a time-out it prints the tree to standard error and exits 1.
"""
import re
import subprocess
import sys
import time
import warnings

import gi

gi.require_version('Atspi', '2.0')
from gi.repository import Atspi  # noqa: E402

warnings.filterwarnings('ignore', category=DeprecationWarning)


def app_root(pid):
    desk = Atspi.get_desktop(0)
    for i in range(desk.get_child_count()):
        a = desk.get_child_at_index(i)
        try:
            if a is not None and a.get_process_id() == pid:
                return a
        except gi.repository.GLib.Error:
            continue
    return None


def walk(node):
    yield node
    try:
        n = node.get_child_count()
    except gi.repository.GLib.Error:
        return
    for i in range(n):
        try:
            child = node.get_child_at_index(i)
        except gi.repository.GLib.Error:
            continue
        if child is not None:
            yield from walk(child)


def name_and_text(node):
    name = node.get_name() or ''
    text = ''
    t = node.get_text_iface()
    if t is not None:
        text = t.get_text(0, t.get_character_count())
    return name, text


def find(pid, role, pattern):
    root = app_root(pid)
    if root is None:
        return None
    rx = re.compile(pattern)
    for node in walk(root):
        try:
            if role != '-' and node.get_role_name() != role:
                continue
            name, text = name_and_text(node)
            if rx.search(name) or rx.search(text):
                return node
        except gi.repository.GLib.Error:
            continue
    return None


def dump(pid, out):
    root = app_root(pid)
    if root is None:
        print(f'no accessible application with pid {pid}', file=out)
        return
    for node in walk(root):
        try:
            name, text = name_and_text(node)
            print(f'{node.get_role_name()} {name!r} {text[:80]!r}', file=out)
        except gi.repository.GLib.Error:
            continue


def until(pid, what, predicate, seconds):
    end = time.monotonic() + seconds
    while True:
        got = predicate()
        if got:
            return got
        if time.monotonic() > end:
            print(f'timed out after {seconds}s waiting for {what}; the window holds:', file=sys.stderr)
            dump(pid, sys.stderr)
            sys.exit(1)
        time.sleep(0.2)


def click(node):
    e = node.get_component_iface().get_extents(Atspi.CoordType.SCREEN)
    x, y = e.x + e.width // 2, e.y + e.height // 2
    subprocess.run(['xdotool', 'mousemove', str(x), str(y), 'click', '1'], check=True)


def focused(node):
    return node.get_state_set().contains(Atspi.StateType.FOCUSED)


def menu(desktop_id, icon):
    gi.require_version('Gtk', '3.0')
    from gi.repository import Gio, GLib, Gtk  # noqa: E402
    info = Gio.DesktopAppInfo.new(desktop_id)
    if info is None:
        sys.exit(f'{desktop_id}: not found in the XDG data folders')
    if not info.should_show():
        sys.exit(f'{desktop_id}: hidden from menus')
    exe = GLib.find_program_in_path(info.get_executable())
    theme = Gtk.IconTheme.get_default()
    sizes = sorted(s for s in theme.get_icon_sizes(icon) if s > 0)
    print(f'{info.get_name()} categories={info.get_categories()} exec={exe} icon={icon} sizes={sizes}')
    if not theme.has_icon(icon):
        sys.exit(f'icon {icon}: not in the icon theme')


def main(argv):
    if argv[1:3] == ['-', 'menu']:
        menu(argv[3], argv[4])
        return
    pid, cmd, args = int(argv[1]), argv[2], argv[3:]
    if cmd == 'dump':
        dump(pid, sys.stdout)
        return
    role, pattern = args[0], args[1]
    what = f'{role} /{pattern}/'
    seconds = float(args[2]) if len(args) > 2 and cmd != 'fill' else 30.0
    if cmd == 'wait':
        node = until(pid, what, lambda: find(pid, role, pattern), seconds)
        print(' '.join(x for x in name_and_text(node) if x))
    elif cmd == 'gone':
        until(pid, f'{what} to go', lambda: find(pid, role, pattern) is None, seconds)
    elif cmd == 'click':
        click(until(pid, what, lambda: find(pid, role, pattern), seconds))
    elif cmd == 'checked':
        until(pid, f'{what} checked', lambda: (n := find(pid, role, pattern)) is not None
              and n.get_state_set().contains(Atspi.StateType.CHECKED), seconds)
    elif cmd == 'text':
        node = until(pid, what, lambda: find(pid, role, pattern), seconds)
        print(name_and_text(node)[1])
    elif cmd == 'fill':
        node = until(pid, what, lambda: find(pid, role, pattern), seconds)
        # The first click may only focus the window; keys typed before the field has the focus
        # would be lost.
        for _ in range(10):
            click(node)
            end = time.monotonic() + 1
            while not focused(node) and time.monotonic() < end:
                time.sleep(0.05)
            if focused(node):
                break
        else:
            until(pid, f'{what} focused', lambda: focused(node), 0)
        subprocess.run(['xdotool', 'key', 'ctrl+a', 'BackSpace'], check=True)
        subprocess.run(['xdotool', 'type', '--delay', '30', args[2]], check=True)
        until(pid, f'{what} holding the typed text',
              lambda: len(name_and_text(node)[1]) == len(args[2]) or None, 5)
    else:
        sys.exit(f'unknown command {cmd}')


if __name__ == '__main__':
    main(sys.argv)
