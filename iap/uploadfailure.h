#pragma once

#include <QByteArray>
#include <QString>

// Where and why an upload stopped; the user-facing side of a negative status code.
struct UploadFailure
{
    enum class Step { None, ClearFlag, Erase, Announce, Block, Jump };

    Step step = Step::None;
    int status = 0;       // 0, -5 or -138
    int block = 0;        // 1-based block number, for Step::Block
    int blocks = 0;       // announced block count
    int imageSize = 0;    // bytes of the image
    int attempts = 0;     // attempts made at the failing block
    int timeoutMs = 0;    // time-out per reply byte of the failing step
    QByteArray reply;     // the two bytes that came instead of the acknowledgement
    bool outOfStep = false; // the replies no longer matched the requests one for one
    bool linkLost = false;
    QString linkError;

    bool failed() const { return step != Step::None; }
    // The step that failed, as the messages name it: "erase", "block 17 of 64", ...; empty for None.
    QString where() const;
    // "erase: no reply within 20 s", "block 17 of 64: wrong acknowledgement (0x12 0x11) after 6 attempts", ...
    QString describe() const;
};
