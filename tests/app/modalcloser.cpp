#include "modalcloser.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

ModalCloser::ModalCloser(Action action, Ready ready) : m_action(std::move(action)), m_ready(std::move(ready))
{
    connect(&m_timer, &QTimer::timeout, this, &ModalCloser::poll);
    m_timer.start(10);
}

ModalCloser::Action ModalCloser::chooseFile(const QString &path)
{
    return [path](QWidget *modal) {
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        if (!dialog) {
            // Not what the test expected: close it all the same, so that the test fails instead of hanging.
            if (auto *other = qobject_cast<QDialog *>(modal))
                other->reject();
            return;
        }
        // The dialog leaves its name box alone while that box has the focus, as it would for a user
        // who is typing.
        if (QWidget *focus = dialog->focusWidget())
            focus->clearFocus();
        dialog->selectFile(path);
        // Through the base class: the file dialog's own accept() checks the choice, but is protected.
        static_cast<QDialog *>(dialog)->accept();
    };
}

ModalCloser::Action ModalCloser::cancelDialog()
{
    return [](QWidget *modal) {
        if (auto *dialog = qobject_cast<QDialog *>(modal))
            dialog->reject();
    };
}

ModalCloser::Action ModalCloser::pressButton(int standardButton)
{
    return [standardButton](QWidget *modal) {
        auto *box = qobject_cast<QMessageBox *>(modal);
        QAbstractButton *button = box ? box->button(QMessageBox::StandardButton(standardButton)) : nullptr;
        if (button)
            button->click();
        else if (auto *dialog = qobject_cast<QDialog *>(modal))
            dialog->reject();
    };
}

void ModalCloser::poll()
{
    QWidget *modal = QApplication::activeModalWidget();
    if (!modal || (m_ready && !m_ready()))
        return;
    m_timer.stop();
    m_handled = true;
    m_title = modal->windowTitle();
    m_owner = modal->parentWidget();
    if (auto *box = qobject_cast<QMessageBox *>(modal)) {
        m_text = box->text();
        m_informativeText = box->informativeText();
    }
    if (auto *dialog = qobject_cast<QFileDialog *>(modal)) {
        m_nameFilters = dialog->nameFilters();
        m_directory = dialog->directory().absolutePath();
    }
    if (m_action)
        m_action(modal);
    else if (qobject_cast<QMessageBox *>(modal))
        static_cast<QDialog *>(modal)->accept();
    else if (auto *dialog = qobject_cast<QDialog *>(modal))
        dialog->reject();
}
