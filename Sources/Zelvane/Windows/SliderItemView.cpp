#include "SliderItemView.hpp"

#include "MenuModel.hpp"

#include <QFontDatabase>
#include <QFontMetrics>
#include <cmath>

namespace zelvane {

SliderItemView::SliderItemView(const QString& title, double value,
                               std::function<void(double)> onChange, QWidget* parent)
    : QWidget(parent), onChange_(std::move(onChange)), percent_(new QLabel(this)), title_(title),
      slider_(new QSlider(Qt::Horizontal, this)) {
    // The running copy's menu is read over the bus: what is not a number shows as full.
    value = sliderFactor(value).value_or(1.0);
    // The layout of the item in points, with Qt's origin at the top left: 260 x 50.
    setFixedSize(260, 50);
    auto* titleLabel = new QLabel(this);
    titleLabel->setGeometry(20, 50 - 28 - 16, 180, 16);
    titleLabel->setText(QFontMetrics(titleLabel->font()).elidedText(title, Qt::ElideRight, 180));
    titleLabel->setToolTip(title);

    percent_->setGeometry(200, 50 - 28 - 16, 44, 16);
    percent_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    QFont digits = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    digits.setPointSizeF(font().pointSizeF() * 0.85);
    percent_->setFont(digits);

    slider_->setGeometry(18, 50 - 6 - 20, 228, 20);
    slider_->setRange(int(0.3 * steps), steps);
    // One percent per arrow key, ten per Page key.
    slider_->setSingleStep(steps / 100);
    slider_->setPageStep(steps / 10);
    slider_->setValue(int(std::lround(value * steps)));
    slider_->setTracking(true); // continuous: every movement is reported
    connect(slider_, &QSlider::valueChanged, this, &SliderItemView::moved);
    show(value);
}

void SliderItemView::show(double value) {
    percent_->setText(QString::fromStdString(zelvane::percentText(value)));
}

void SliderItemView::moved(int position) {
    double value = double(position) / steps;
    show(value); // the label first, then the callback
    if (onChange_) onChange_(value);
}

} // namespace zelvane
