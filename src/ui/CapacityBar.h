#pragma once

#include "device/StorageInfo.h"

#include <QWidget>

class QLabel;
class QProgressBar;

namespace ui {

// How full a storage is: a thin bar, red above 90 %, and "F free of C" under it.
class CapacityBar : public QWidget
{
    Q_OBJECT

public:
    explicit CapacityBar(const device::StorageInfo &storage, QWidget *parent = nullptr);

    // The used share of the capacity: 0 when the capacity is unknown or free exceeds it.
    static double fraction(const device::StorageInfo &storage);
    static bool isAlarming(const device::StorageInfo &storage) { return fraction(storage) > 0.9; }
    static QString caption(const device::StorageInfo &storage);

    QProgressBar *bar() const { return m_bar; }
    QLabel *captionLabel() const { return m_caption; }

private:
    QProgressBar *m_bar;
    QLabel *m_caption;
};

} // namespace ui
