#include "NameDialog.h"

#include "Texts.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace ui {

NameDialog::NameDialog(const QString &title, const QString &placeholder, const QString &confirm,
                       QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(title);
    setWindowModality(Qt::WindowModal);
    auto *layout = new QVBoxLayout(this);
    auto *heading = new QLabel(title);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    layout->addWidget(heading);
    m_message = new QLabel;
    m_message->setTextFormat(Qt::PlainText);
    m_message->setWordWrap(true);
    layout->addWidget(m_message);
    m_field = new QLineEdit;
    m_field->setPlaceholderText(placeholder);
    m_field->setMinimumWidth(260);
    layout->addWidget(m_field);
    auto *buttons = new QDialogButtonBox;
    m_confirm = buttons->addButton(confirm, QDialogButtonBox::AcceptRole);
    m_confirm->setDefault(true);
    auto *cancel = buttons->addButton(QDialogButtonBox::Cancel);
    cancel->setAutoDefault(false);
    layout->addWidget(buttons);
    connect(m_field, &QLineEdit::textEdited, this, &NameDialog::draftEdited);
    connect(m_confirm, &QPushButton::clicked, this, &NameDialog::confirmed);
    connect(cancel, &QPushButton::clicked, this, &NameDialog::cancelled);
}

void NameDialog::setMessage(const QString &text)
{
    // A name of one long word wraps too: the dialog stays as wide as its field wants.
    m_message->setText(wrappableText(text));
}

void NameDialog::setDraft(const QString &text)
{
    if (m_field->text() != text)
        m_field->setText(text);
}

void NameDialog::selectBaseName()
{
    const QString text = m_field->text();
    const int dot = text.lastIndexOf(QLatin1Char('.'));
    m_field->setFocus();
    m_field->setSelection(0, dot > 0 ? dot : text.size());
}

void NameDialog::reject()
{
    // Escape and the window's close button cancel; the owner closes the dialog when the model
    // says the alert is over.
    emit cancelled();
}

} // namespace ui
