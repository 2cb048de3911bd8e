/*
 * Builds a small widget from one storage's figures: a bar filled by the used share and a caption
 * with the free and total amounts. The figures are read in the constructor and not kept, so
 * changed figures need a new widget.
 */
#include "CapacityBar.h"

#include "ByteFormat.h"
#include "Texts.h"

#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

namespace ui {

CapacityBar::CapacityBar(const device::StorageInfo &storage, QWidget *parent) : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    m_bar = new QProgressBar;
    m_bar->setRange(0, 1000);
    // The scale counts tenths of a percent. Adding 0.5 makes the cast round: a share of 0.4567
    // gives 457.
    m_bar->setValue(int(fraction(storage) * 1000 + 0.5));
    m_bar->setTextVisible(false);
    m_bar->setFixedHeight(6);
    if (isAlarming(storage)) {
        QPalette palette = m_bar->palette();
        palette.setColor(QPalette::Highlight, QColor(0xd7, 0x2c, 0x2c));
        m_bar->setPalette(palette);
    }
    layout->addWidget(m_bar);
    m_caption = new QLabel(caption(storage));
    m_caption->setTextFormat(Qt::PlainText);
    m_caption->setFont(styledFont(TextStyle::caption2));
    m_caption->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(m_caption);
}

double CapacityBar::fraction(const device::StorageInfo &storage)
{
    if (storage.capacity == 0)
        return 0;
    // The used amount is unsigned, so a free amount above the capacity would otherwise turn into a
    // huge number.
    const quint64 used = storage.free <= storage.capacity ? storage.capacity - storage.free : 0;
    return double(used) / double(storage.capacity);
}

QString CapacityBar::caption(const device::StorageInfo &storage)
{
    return tr("%1 free of %2").arg(byteText(storage.free), byteText(storage.capacity));
}

} // namespace ui
