#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

class QWidget;

// Deals with the next modal dialog that the code under test opens and waits in: it looks for
// QApplication::activeModalWidget() from the event loop that the dialog runs, and acts on the first one
// it finds, once ready() holds. Create it before the call that opens the dialog.
class ModalCloser : public QObject
{
    Q_OBJECT
public:
    using Action = std::function<void(QWidget *modal)>;
    using Ready = std::function<bool()>;

    // Without an action a message box is accepted, as a user pressing OK would, and any other dialog
    // is cancelled.
    explicit ModalCloser(Action action = {}, Ready ready = {});

    // Actions on the framework's open-file dialog.
    static Action chooseFile(const QString &path);
    static Action cancelDialog();
    // Presses one of a message box's standard buttons.
    static Action pressButton(int standardButton);

    bool handled() const { return m_handled; }
    // What the handled dialog showed: its caption, a message box's text, a file dialog's set-up.
    QString text() const { return m_text; }
    QString title() const { return m_title; }
    QStringList nameFilters() const { return m_nameFilters; }
    QString directory() const { return m_directory; }
    // The window that the dialog belongs to, if any.
    QWidget *owner() const { return m_owner; }
    QString informativeText() const { return m_informativeText; }

private:
    void poll();

    Action m_action;
    Ready m_ready;
    QTimer m_timer;
    bool m_handled = false;
    QString m_text;
    QString m_title;
    QStringList m_nameFilters;
    QString m_directory;
    QWidget *m_owner = nullptr;
    QString m_informativeText;
};
