/*
 * Checks how ports are named, sorted, found in a listing and described. Where a test has a _data
 * slot, Qt Test calls it first and then runs the test once for each row, so a row holds the input
 * and the expected result while the test builds the surroundings. Those are temporary folders with
 * plain files and links in place of devices, and for the listing a small copy of the sysfs layout,
 * so no serial hardware is needed. Rows and checks that depend on the system's way of naming ports
 * are chosen by Q_OS_WIN.
 */
#include "portinfo.h"

#include <QtTest>

class TestPortInfo : public QObject
{
    Q_OBJECT
private slots:
    void ordersComNamesByNumber();
    void friendlyName();
    void devicePaths_data();
    void devicePaths();
    void portNamesTheUserGives_data();
    void portNamesTheUserGives();
    void namedPortsInTheListing_data();
    void namedPortsInTheListing();
    void usbLocation_data();
    void usbLocation();
    void oneIdentityForEveryName();
    void listingWithoutUdev_data();
    void listingWithoutUdev();
};

void TestPortInfo::ordersComNamesByNumber()
{
    QList<PortInfo> ports;
    for (const char *name : {"COM10", "ttyUSB0", "COM2", "COM1", "ttyACM0"})
        ports << PortInfo{QString::fromLatin1(name), {}, {}, {}, 0, 0, {}};
    // Sorted as plain text, COM10 would land between COM1 and COM2. Here the number decides among
    // COM names, and the tty names follow in alphabetical order.
    sortPorts(ports);
    QStringList names;
    for (const PortInfo &p : ports)
        names << p.portName;
    QCOMPARE(names, QStringList({"COM1", "COM2", "COM10", "ttyACM0", "ttyUSB0"}));
}

void TestPortInfo::friendlyName()
{
    const QString name = friendlyNameFor("STM32 Virtual ComPort", "STMicroelectronics", "ttyACM0");
    QVERIFY(name.contains("STM"));
    QVERIFY(name.endsWith(" (ttyACM0)"));
    // With neither description nor manufacturer, only the bracketed port name is left, without a
    // leading blank.
    QCOMPARE(friendlyNameFor(QString(), QString(), "ttyS0"), QStringLiteral("(ttyS0)"));
}

void TestPortInfo::devicePaths_data()
{
    QTest::addColumn<QString>("portName");
    QTest::addColumn<QString>("physName");
    QTest::addColumn<QString>("path");
    QTest::newRow("full path as it is") << "/tmp/sim-port" << "" << "/tmp/sim-port";
    // The C++ literal stands for \\.\COM7. This row runs on every system, so such a path must come
    // back unchanged outside Windows too.
    QTest::newRow("windows full path as it is") << "\\\\.\\COM7" << "" << "\\\\.\\COM7";
#ifdef Q_OS_WIN
    QTest::newRow("port name") << "COM3" << "" << "\\\\.\\COM3";
#else
    // A known physName is used as it is; the next row has none, so the path is made by putting
    // /dev/ before the port name.
    QTest::newRow("system location") << "ttyACM0" << "/dev/ttyACM0" << "/dev/ttyACM0";
    QTest::newRow("name only") << "ttyUSB1" << "" << "/dev/ttyUSB1";
#endif
}

void TestPortInfo::devicePaths()
{
    QFETCH(QString, portName);
    QFETCH(QString, physName);
    QFETCH(QString, path);
    PortInfo port;
    port.portName = portName;
    port.physName = physName;
    QCOMPARE(devicePath(port), path);
}

void TestPortInfo::portNamesTheUserGives_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("path"); // HERE: the current folder
    // A full path is returned even though nothing exists there; finding that out is left to
    // whoever opens it.
    QTest::newRow("full path as it is") << "/nonexistent/tty" << "/nonexistent/tty";
#ifdef Q_OS_WIN
    QTest::newRow("COM name") << "com5" << "com5";
#else
    QTest::newRow("file here") << "ttyACM0" << "HERE/ttyACM0";
    QTest::newRow("link here, in a folder") << "sub/link" << "HERE/sub/link";
    // The test's folder holds no file called null, so the name is looked up under /dev. A name
    // found in neither place, as in the row "nowhere", comes back as it was given.
    QTest::newRow("system device") << "null" << "/dev/null";
    QTest::newRow("system device in a folder") << "pts/ptmx" << "/dev/pts/ptmx";
    QTest::newRow("nowhere") << "ttyNoSuch7" << "ttyNoSuch7";
    // The leading ./ rules out /dev: there is no null in this folder, and the name must still not
    // turn into /dev/null.
    QTest::newRow("here only, when said so") << "./null" << "./null";
#endif
}

void TestPortInfo::portNamesTheUserGives()
{
    QFETCH(QString, name);
    QFETCH(QString, path);
    QTemporaryDir here;
    QVERIFY(here.isValid());
    QFile file(here.filePath("ttyACM0"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(QDir(here.path()).mkdir("sub"));
    // The link's target does not exist on purpose. The row "link here, in a folder" still expects
    // the link's own path, so a dangling link must count as present and must not be replaced by
    // its target.
    QVERIFY(QFile::link("/nonexistent/target", here.filePath("sub/link")));
    // The current folder belongs to the whole process. It is put back before the result is
    // compared, since a failing QCOMPARE leaves the function at once and later rows would then
    // start in a folder that has been removed.
    const QString before = QDir::currentPath();
    QVERIFY(QDir::setCurrent(here.path()));
    const QString resolved = resolvePortPath(name);
    QDir::setCurrent(before);
    QCOMPARE(resolved, path.replace("HERE", QFileInfo(here.path()).absoluteFilePath()));
}

void TestPortInfo::namedPortsInTheListing_data()
{
    QTest::addColumn<int>("naming");
    QTest::addColumn<QString>("given"); // HERE: a folder with the device "tty0" and a link to it
    QTest::addColumn<QString>("name");  // the port's name as taken; empty: not listed

    // The naming rule is handed to listedPort as an argument, so the Windows rows run on every
    // system. Only the rows that need real files and links are left out on Windows.
    const int windows = int(PortNaming::Windows);
    QTest::newRow("COM5") << windows << "COM5"
                          << "COM5";
    QTest::newRow("com5") << windows << "com5"
                          << "COM5";
    QTest::newRow("device namespace") << windows << "\\\\.\\COM5"
                                      << "COM5";
    QTest::newRow("device namespace, lower case") << windows << "\\\\.\\cOm5"
                                                  << "COM5";
    // The listing holds both COM5 and COM50, so a comparison by prefix would pick the wrong record
    // here.
    QTest::newRow("COM50 is not COM5") << windows << "com50"
                                       << "COM50";
    QTest::newRow("not listed") << windows << "COM7"
                                << "";
    // The prefix with no port name after it must match nothing.
    QTest::newRow("namespace alone") << windows << "\\\\.\\"
                                     << "";

#ifndef Q_OS_WIN
    // Device files and links to them are for systems that have them.
    const int files = int(PortNaming::Files);
    QTest::newRow("device file") << files << "HERE/tty0"
                                 << "HERE/tty0";
    // The link leads to tty0 and so finds that record, but the port taken carries the link's path
    // as its name, not the target's.
    QTest::newRow("link keeps its name") << files << "HERE/by-id/drone"
                                         << "HERE/by-id/drone";
    QTest::newRow("case matters") << files << "HERE/TTY0"
                                  << "";
    // COM5 is in the listing, yet under the file rule the text com5 is a path to a file that does
    // not exist, so it matches nothing.
    QTest::newRow("COM names are no files") << files << "com5"
                                            << "";
#endif
}

void TestPortInfo::namedPortsInTheListing()
{
    QFETCH(int, naming);
    QFETCH(QString, given);
    QFETCH(QString, name);
    QTemporaryDir here;
    QVERIFY(here.isValid());
    if (naming == int(PortNaming::Files)) {
        QFile device(here.filePath("tty0"));
        QVERIFY(device.open(QIODevice::WriteOnly));
        QVERIFY(QDir(here.path()).mkdir("by-id"));
        QVERIFY(QFile::link(here.filePath("tty0"), here.filePath("by-id/drone")));
    }
    // Rows without HERE, such as the COM names, pass through both replacements unchanged.
    given.replace("HERE", here.path());
    name.replace("HERE", here.path());

    // PortInfo is filled by position: port name, friendly name, path, enumerator, vendor id,
    // product id, serial number. A new or moved field in the struct has to be followed here and in
    // ordersComNamesByNumber.
    auto listed = [](const QString &portName, const QString &physName, const QString &serialNumber) {
        return PortInfo{portName,    portName + " (USB Serial Device)", physName, "USB", 0x483, 0x5740,
                        serialNumber};
    };
    const QList<PortInfo> listing{listed("COM5", {}, "206B38A5484E"), listed("COM50", {}, "3259375D3036"),
                                  listed("tty0", here.filePath("tty0"), "385F34763031")};
    const std::optional<PortInfo> port = listedPort(given, listing, PortNaming(naming));
    QCOMPARE(port ? port->portName : QString(), name);
    if (port) {
        // What the system knows of the port stays with it: the record's serial number and USB id.
        const auto same = std::find_if(listing.begin(), listing.end(), [&](const PortInfo &p) {
            // The friendly name identifies the source record, because portName may have been
            // replaced by the name given: for HERE/by-id/drone the record is still "tty0 (USB
            // Serial Device)".
            return p.friendlyName == port->friendlyName;
        });
        QVERIFY(same != listing.end());
        QCOMPARE(port->serialNumber, same->serialNumber);
        QCOMPARE(port->productId, 0x5740);
    }
}

void TestPortInfo::usbLocation_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("location");
    const QString controller = "/sys/devices/pci0000:00/0000:00:14.0/usb1";
    QTest::newRow("CDC ACM") << controller + "/1-2/1-2:1.0/tty/ttyACM0"
                             << "1-2";
    // What follows the colon names an interface of the device, so 1-2:1.0 and 1-2:1.2 both give
    // the location 1-2.
    QTest::newRow("second interface of the device") << controller + "/1-2/1-2:1.2/tty/ttyACM1"
                                                    << "1-2";
    // Each hub adds a folder to the path: 1-2, then 1-2.3, then 1-2.3.4. The deepest one is the
    // device itself, and the ones above it are hubs.
    QTest::newRow("behind a hub") << controller + "/1-2/1-2.3/1-2.3.4/1-2.3.4:1.0/tty/ttyACM2"
                                  << "1-2.3.4";
    // An adapter's path has one more folder, ttyUSB0, between the interface and tty; the location
    // must not depend on that depth.
    QTest::newRow("USB serial adapter") << controller + "/1-7/1-7:1.0/ttyUSB0/tty/ttyUSB0"
                                        << "1-7";
    QTest::newRow("another bus") << "/sys/devices/pci0000:00/0000:00:1d.0/usb12/12-1/12-1:1.0/tty/ttyACM0"
                                 << "12-1";
    QTest::newRow("on-board UART") << "/sys/devices/platform/serial8250/tty/ttyS0"
                                   << "";
    QTest::newRow("nothing") << ""
                             << "";
}

void TestPortInfo::usbLocation()
{
    QFETCH(QString, path);
    QTEST(usbLocationInSysfsPath(path), "location");
}

void TestPortInfo::oneIdentityForEveryName()
{
#ifdef Q_OS_WIN
    QCOMPARE(portIdentity("COM5"), QString("com:COM5"));
    QCOMPARE(portIdentity("\\\\.\\com5"), portIdentity("COM5"));
    QVERIFY(portIdentity("COM50") != portIdentity("COM5"));
#else
    QTemporaryDir here;
    QVERIFY(here.isValid());
    QFile file(here.filePath("tty0"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QFile other(here.filePath("tty1"));
    QVERIFY(other.open(QIODevice::WriteOnly));
    other.close();
    QVERIFY(QDir(here.path()).mkdir("by-id"));
    QVERIFY(QFile::link(here.filePath("tty0"), here.filePath("by-id/drone")));
    QVERIFY(QFile::link("/dev/null", here.filePath("null-link")));

    QVERIFY(!portIdentity(here.filePath("tty0")).isEmpty());
    QCOMPARE(portIdentity(here.filePath("by-id/drone")), portIdentity(here.filePath("tty0")));
    QVERIFY(portIdentity(here.filePath("tty1")) != portIdentity(here.filePath("tty0")));
    // A device is known by its number, whichever file or link leads to it.
    QCOMPARE(portIdentity(here.filePath("null-link")), QString("char:1:3"));
    // On Linux /dev/null is the character device with major number 1 and minor number 3, which
    // gives char:1:3 both directly and through the link.
    QCOMPARE(portIdentity("/dev/null"), QString("char:1:3"));
    // A path that leads nowhere has an empty identity. Two missing ports would therefore compare
    // equal, so callers have to check for empty first.
    QCOMPARE(portIdentity(here.filePath("missing")), QString());
#endif
}

void TestPortInfo::listingWithoutUdev_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("description"); // from udev; empty: udev told nothing
    QTest::addColumn<int>("vendorId");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QString>("friendlyName"); // as listed
    QTest::addColumn<QString>("usbId");        // VVVV:PPPP as listed; empty: none
    QTest::addColumn<QString>("serialListed");

    QTest::newRow("flight controller, no udev") << "ttyACM0"
                                                << "" << 0 << ""
                                                << "STM32 Virtual ComPort STMicroelectronics (ttyACM0)"
                                                << "0483:5740"
                                                << "3560375B3036";
    // The sysfs tree has the serial number 3560375B3036 for this port, but the values that came
    // with the listing win and are not overwritten.
    QTest::newRow("udev's account stands") << "ttyACM0"
                                           << "STM32 Virtual ComPort" << 0x0483 << "UDEV1"
                                           << "STM32 Virtual ComPort (ttyACM0)"
                                           << "0483:5740"
                                           << "UDEV1";
    // Vendor 1234 contradicts the 0483 that sysfs has for ttyACM0, so the missing description and
    // serial number stay empty instead of being filled from a different device.
    QTest::newRow("udev's ids of another device: nothing mixed in") << "ttyACM0"
                                                                    << "" << 0x1234 << ""
                                                                    << "(ttyACM0)"
                                                                    << "1234:0000"
                                                                    << "";
    // The device link ends in 1-7/1-7:1.0/ttyUSB0, so the attributes in 1-7 are two folders up,
    // against one for ttyACM0.
    QTest::newRow("adapter: the device two folders up") << "ttyUSB0"
                                                        << "" << 0 << ""
                                                        << "FT232R USB UART FTDI (ttyUSB0)"
                                                        << "0403:6001"
                                                        << "A50285BI";
    QTest::newRow("device without a serial number") << "ttyACM1"
                                                    << "" << 0 << ""
                                                    << "ChibiOS/RT Virtual COM Port (ttyACM1)"
                                                    << "0483:5740"
                                                    << "";
    // The folder serial8250 lies directly in usb1, whose idVendor is 1d6b. A search that simply
    // climbs to the nearest idVendor would report the UART as a USB device.
    QTest::newRow("on-board UART under the root hub's vendor id") << "ttyS0"
                                                                  << "" << 0 << ""
                                                                  << "(ttyS0)"
                                                                  << ""
                                                                  << "";
    QTest::newRow("not in sysfs") << "ttyACM9"
                                  << "" << 0 << ""
                                  << "(ttyACM9)"
                                  << ""
                                  << "";
}

void TestPortInfo::listingWithoutUdev()
{
#ifdef Q_OS_WIN
    QSKIP("sysfs is Linux's");
#else
    QFETCH(QString, name);
    QFETCH(QString, description);
    QFETCH(int, vendorId);
    QFETCH(QString, serial);

    // A sysfs tree as Linux lays it out: the tty's "device" link leads to the USB interface (or below
    // it, for an adapter's port), the device with its attributes is above.
    QTemporaryDir sysfs;
    QVERIFY(sysfs.isValid());
    const QDir root(sysfs.path());
    // A QVERIFY that fails in this lambda or the next marks the test as failed but returns from
    // the lambda only, so the rest of the test still runs. The added newline matches real sysfs
    // attributes, and the expected values show that it has to be trimmed.
    auto write = [&](const QString &path, const QByteArray &text) {
        QVERIFY(root.mkpath(QFileInfo(root.filePath(path)).path()));
        QFile file(root.filePath(path));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(text + '\n');
    };
    // Builds both links that lead from a port's name to its device. For ttyACM0, class/tty/ttyACM0
    // points to 1-2/1-2:1.0/tty/ttyACM0, and the device link in there points back to 1-2/1-2:1.0,
    // one folder below the attributes.
    auto tty = [&](const QString &tty, const QString &deviceDir) {
        const QString classDir = deviceDir + "/tty/" + tty;
        QVERIFY(root.mkpath(classDir));
        QVERIFY(root.mkpath("class/tty"));
        QVERIFY(QFile::link(root.filePath(classDir), root.filePath("class/tty/" + tty)));
        QVERIFY(QFile::link(root.filePath(deviceDir), root.filePath(classDir + "/device")));
    };
    const QString hub = "devices/pci0000:00/0000:00:14.0/usb1";
    write(hub + "/idVendor", "1d6b");
    write(hub + "/idProduct", "0002");
    write(hub + "/1-2/idVendor", "0483");
    write(hub + "/1-2/idProduct", "5740");
    write(hub + "/1-2/manufacturer", "STMicroelectronics");
    write(hub + "/1-2/product", "STM32 Virtual ComPort");
    write(hub + "/1-2/serial", "3560375B3036");
    tty("ttyACM0", hub + "/1-2/1-2:1.0");
    write(hub + "/1-3.1/idVendor", "0483");
    write(hub + "/1-3.1/idProduct", "5740");
    write(hub + "/1-3.1/product", "ChibiOS/RT Virtual COM Port");
    tty("ttyACM1", hub + "/1-3.1/1-3.1:1.0");
    write(hub + "/1-7/idVendor", "0403");
    write(hub + "/1-7/idProduct", "6001");
    write(hub + "/1-7/manufacturer", "FTDI");
    write(hub + "/1-7/product", "FT232R USB UART");
    write(hub + "/1-7/serial", "A50285BI");
    tty("ttyUSB0", hub + "/1-7/1-7:1.0/ttyUSB0");
    tty("ttyS0", hub + "/serial8250");

    ListedFacts facts;
    facts.portName = name;
    facts.location = "/dev/" + name;
    facts.description = description;
    facts.vendorId = vendorId;
    // Only the row with vendor 0483 gets a product id from the listing. The row with vendor 1234
    // keeps 0, hence its expected 1234:0000.
    facts.productId = vendorId == 0x0483 ? 0x5740 : 0;
    facts.serialNumber = serial;
    const PortInfo port = portFromListing(facts, sysfs.path());
    QTEST(port.friendlyName, "friendlyName");
    // Vendor id 0 stands for no USB device. The ids are padded to four digits, so 0x403 is written
    // as 0403.
    const QString usbId =
        port.vendorId == 0 ? QString() : QString::asprintf("%04x:%04x", port.vendorId, port.productId);
    QTEST(usbId, "usbId");
    QTEST(port.serialNumber, "serialListed");
    // The enumerator must agree with the ids: USB when there is a vendor id, empty for the UART
    // and for the port that sysfs does not know.
    QCOMPARE(port.enumName, usbId.isEmpty() ? QString() : QString("USB"));
    QCOMPARE(port.physName, "/dev/" + name);
#endif
}

QTEST_GUILESS_MAIN(TestPortInfo)
#include "tst_portinfo.moc"
