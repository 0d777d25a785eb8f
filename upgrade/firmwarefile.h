#pragma once

#include "uploadoutcome.h"

#include <QByteArray>
#include <QString>

// Reads the whole firmware file into *image, once: the bytes checked are the bytes that are sent.
FirmwareFileProblem readFirmware(const QString &filename, QByteArray *image);
