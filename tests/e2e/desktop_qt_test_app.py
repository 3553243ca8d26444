"""A small Qt 5 window for the desktop tests, a plain QWidget as its
top-level (Qt gives it the AT-SPI role "filler"). It reports what happens to
it on standard output, one line each, so a test checks an action's effect
without asking the accessibility layer it is testing:
  ready <pid>        the window is shown
  pressed            the "Press" button was pressed
  locked <text>      the read-only "Locked" line edit changed (never comes)
  amount <n>         the "Amount" spin box (0..10, starts at 3) changed
  date <yyyy-MM-dd>  the "When" date edit (shows "17 Dec 2026") changed
  time <HH:mm>       the "At" time edit (shows "09:30") changed
  midnight <HH:mm>   the "Midnight" time edit (shows "0000", which reads as
                     the 0 Qt answers for its value) changed
  zero <n>           the "Zero" spin box, whose range is 0..0, changed (never
                     comes)
Run with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 on the private desktop."""

import os
import sys

from PyQt5.QtCore import QDate, QLocale, QTime, QTimer
from PyQt5.QtWidgets import (QApplication, QDateEdit, QLineEdit, QPushButton, QSpinBox, QTimeEdit, QVBoxLayout,
                             QWidget)


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def main():
    app = QApplication(sys.argv[:1])
    window = QWidget()
    window.setWindowTitle("Kestrane Qt Test")
    layout = QVBoxLayout(window)

    press = QPushButton("Press")
    press.clicked.connect(lambda: say("pressed"))
    layout.addWidget(press)

    locked = QLineEdit("fixed")
    locked.setReadOnly(True)
    locked.setAccessibleName("Locked")
    locked.textChanged.connect(lambda text: say("locked " + text))
    layout.addWidget(locked)

    amount = QSpinBox()
    amount.setRange(0, 10)
    amount.setValue(3)
    amount.setAccessibleName("Amount")
    amount.valueChanged.connect(lambda value: say("amount %d" % value))
    layout.addWidget(amount)

    # Qt answers their Value interface with 0 for the value and both ends of
    # the range. English month names whatever the machine's locale.
    when = QDateEdit(QDate(2026, 12, 17))
    when.setLocale(QLocale(QLocale.English, QLocale.UnitedStates))
    when.setDisplayFormat("d MMM yyyy")
    when.setAccessibleName("When")
    when.dateChanged.connect(lambda date: say("date " + date.toString("yyyy-MM-dd")))
    layout.addWidget(when)

    at = QTimeEdit(QTime(9, 30))
    at.setDisplayFormat("HH:mm")
    at.setAccessibleName("At")
    at.timeChanged.connect(lambda time: say("time " + time.toString("HH:mm")))
    layout.addWidget(at)

    midnight = QTimeEdit(QTime(0, 0))
    midnight.setDisplayFormat("HHmm")
    midnight.setAccessibleName("Midnight")
    midnight.timeChanged.connect(lambda time: say("midnight " + time.toString("HH:mm")))
    layout.addWidget(midnight)

    # Qt answers it as it answers the date and time edits: 0 for the value
    # and both ends.
    zero = QSpinBox()
    zero.setRange(0, 0)
    zero.setAccessibleName("Zero")
    zero.valueChanged.connect(lambda value: say("zero %d" % value))
    layout.addWidget(zero)

    window.resize(300, 280)
    window.show()
    QTimer.singleShot(0, lambda: say("ready %d" % os.getpid()))
    sys.exit(app.exec_())


if __name__ == "__main__":
    main()
