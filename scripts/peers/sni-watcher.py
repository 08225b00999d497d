#!/usr/bin/python3
# A StatusNotifierWatcher for tests: owns org.kde.StatusNotifierWatcher on the session bus, accepts
# item registrations, forgets an item when its owner leaves the bus, and reports one tray host as
# registered (none with --no-host, as on a desktop whose panel shows no tray). Each registration is
# also written to standard output as "registered <service>".
import argparse
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = 'org.kde.StatusNotifierWatcher'
PATH = '/StatusNotifierWatcher'


class Watcher(dbus.service.Object):
    def __init__(self, bus, host):
        super().__init__(bus, PATH)
        self.host = host
        self.items = {}  # service -> unique name of its owner
        bus.add_signal_receiver(self.owner_changed, 'NameOwnerChanged', 'org.freedesktop.DBus',
                                'org.freedesktop.DBus', '/org/freedesktop/DBus')

    def owner_changed(self, name, old, new):
        if new:
            return
        for service, owner in list(self.items.items()):
            if owner == name or service == name:
                del self.items[service]
                self.StatusNotifierItemUnregistered(service)

    @dbus.service.method(NAME, in_signature='s', sender_keyword='sender')
    def RegisterStatusNotifierItem(self, service, sender=None):
        # An item may name itself by bus name or by object path on its own connection.
        full = sender + service if service.startswith('/') else service
        self.items[full] = sender
        print('registered', full, flush=True)
        self.StatusNotifierItemRegistered(full)

    @dbus.service.method(NAME, in_signature='s')
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(NAME, signature='s')
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(NAME, signature='s')
    def StatusNotifierItemUnregistered(self, service):
        pass

    def properties(self):
        return {
            'RegisteredStatusNotifierItems': dbus.Array(sorted(self.items), signature='s'),
            'IsStatusNotifierHostRegistered': dbus.Boolean(self.host),
            'ProtocolVersion': dbus.Int32(0),
        }

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='ss', out_signature='v')
    def Get(self, interface, prop):
        values = self.properties()
        if interface != NAME or prop not in values:
            raise dbus.exceptions.DBusException('no property ' + prop,
                                                name='org.freedesktop.DBus.Error.UnknownProperty')
        return values[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='s', out_signature='a{sv}')
    def GetAll(self, interface):
        return self.properties() if interface == NAME else {}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--no-host', action='store_true', help='report no registered tray host')
    parser.add_argument('--folder', help='the peer folder (names the process for its stop script)')
    args = parser.parse_args()
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus, not args.no_host)
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    loop = GLib.MainLoop()
    bus.call_on_disconnection(lambda _: loop.quit())
    loop.run()
    del watcher, name


if __name__ == '__main__':
    sys.exit(main())
