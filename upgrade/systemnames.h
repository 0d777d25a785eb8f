#pragma once

#include <QByteArray>
#include <QString>

class QTextCodec;

// Arguments and file names reach Qt as bytes, which it decodes with the locale's codec. In a UTF-8
// locale a name that is not UTF-8 (a GBK name unpacked from a Windows zip) would lose bytes on the way
// and no longer open. keepNamesExact() makes the locale codec keep them: every byte that is not part of
// valid UTF-8 becomes a character of its own (U+DC80 to U+DCFF) that turns back into the very same byte
// when the name goes back to the system. Valid UTF-8 decodes as before.
//
// Call it once, after the QCoreApplication and before any stream or thread is made. It returns the
// codec for what the user reads, which shows such bytes as \xHH so that the output stays UTF-8; null
// when the locale's codec is not UTF-8 and nothing was changed, and on Windows, which hands names over
// as UTF-16.
QTextCodec *keepNamesExact();

// The text as messages show it: each byte that keepNamesExact() kept as a character of its own is
// written as \xHH, so that the text is valid Unicode and its UTF-8 valid UTF-8 (for records and --json).
QString withBytesShown(const QString &text);

// The first argument (after the program's name) that the locale's codec cannot give back to the system
// byte for byte, as decoded; empty when there is none. Only a locale whose codec is not UTF-8 loses
// bytes once keepNamesExact() has run; on Windows none is lost.
QString argumentLostInDecoding(int argc, const char *const *argv);
