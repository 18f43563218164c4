#pragma once

#include <QLabel>
#include <QSlider>
#include <QString>
#include <QWidget>
#include <functional>

namespace zelvane {

// A display's name, its brightness as a percentage and a slider from 30 % to 100 %, for the
// Brightness submenu.
class SliderItemView : public QWidget {
  public:
    SliderItemView(const QString& title, double value, std::function<void(double)> onChange,
                   QWidget* parent = nullptr);

    const QString& title() const { return title_; }
    QString percentText() const { return percent_->text(); }
    QSlider* slider() const { return slider_; }

  private:
    static constexpr int steps = 1000; // slider positions per unit of brightness

    void show(double value);
    void moved(int position);

    std::function<void(double)> onChange_;
    QLabel* percent_;
    QString title_;
    QSlider* slider_;
};

} // namespace zelvane
