/*
 * Checks how Windows device id strings are turned into a vendor and product id, and into a serial
 * number. Qt Test runs each test slot once per row of the _data() slot named after it, and QFETCH
 * picks the row's columns by name and type. A string that yields nothing is expected to give zeros
 * or an empty serial, not an error. The functions work on strings alone, so no application object
 * is created.
 */
#include "usbids.h"

#include <QtTest>

// The USB ids behind a Windows port come only from its hardware id, so a misread one would hide the
// flight controller from detection.
class TestUsbIds : public QObject
{
    Q_OBJECT
private slots:
    void fromHardwareId_data();
    void fromHardwareId();
    void serialFromInstanceId_data();
    void serialFromInstanceId();
};

void TestUsbIds::fromHardwareId_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<int>("vendor");
    QTest::addColumn<int>("product");

    QTest::newRow("usbser hardware id") << "USB\\VID_0483&PID_5740&REV_0200" << 0x0483 << 0x5740;
    QTest::newRow("instance id") << "USB\\VID_0483&PID_5740\\206B38A5484E" << 0x0483 << 0x5740;
    QTest::newRow("lower case") << "usb\\vid_0483&pid_5740" << 0x0483 << 0x5740;
    // The ids end at "+" here, and the serial is joined on the same way.
    QTest::newRow("FTDI joins with +") << "FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000" << 0x0403 << 0x6001;
    QTest::newRow("composite interface") << "USB\\VID_1A86&PID_7523&MI_00" << 0x1a86 << 0x7523;
    QTest::newRow("built-in port") << "ACPI\\PNP0501" << 0 << 0;
    // Half a pair counts as nothing: the vendor is not reported without its product.
    QTest::newRow("vendor only") << "USB\\VID_0483" << 0 << 0;
    QTest::newRow("field inside another word") << "USB\\XVID_0483&PID_5740" << 0 << 0;
    // Five digits must be refused, not cut to the valid-looking 0483.
    QTest::newRow("too many digits") << "USB\\VID_04831&PID_5740" << 0 << 0;
    QTest::newRow("not hexadecimal") << "USB\\VID_04G3&PID_5740" << 0 << 0;
    QTest::newRow("empty") << "" << 0 << 0;
}

void TestUsbIds::fromHardwareId()
{
    QFETCH(QString, id);
    QFETCH(int, vendor);
    QFETCH(int, product);
    const UsbIds ids = usbIdsFromHardwareId(id);
    QCOMPARE(ids.vendorId, vendor);
    QCOMPARE(ids.productId, product);
}

void TestUsbIds::serialFromInstanceId_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("serial");

    QTest::newRow("device with a serial number") << "USB\\VID_0483&PID_5740\\206B38A5484E" << "206B38A5484E";
    // The "&" signs in the last part set a generated id apart from a device's own serial number.
    QTest::newRow("made up by Windows") << "USB\\VID_0483&PID_5740\\5&2A3B4C5&0&1" << "";
    QTest::newRow("interface of a composite device") << "USB\\VID_0483&PID_5740&MI_00\\6&1B2C&0&0000"
                                                     << "";
    QTest::newRow("not USB") << "ACPI\\PNP0501\\1" << "";
    // Here the part after the only backslash is the ids, which must not be taken for a serial.
    QTest::newRow("hardware id, no instance") << "USB\\VID_0483&PID_5740&REV_0200" << "";
}

void TestUsbIds::serialFromInstanceId()
{
    QFETCH(QString, id);
    QFETCH(QString, serial);
    QCOMPARE(usbSerialFromInstanceId(id), serial);
}

QTEST_APPLESS_MAIN(TestUsbIds)
#include "tst_usbids.moc"
