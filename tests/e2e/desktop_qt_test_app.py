"""A small Qt 5 window for the desktop tests, a plain QWidget as its
top-level (Qt gives it the AT-SPI role "filler"). It reports what happens to
it on standard output, one line each, so a test checks an action's effect
without asking the accessibility layer it is testing:
  ready <pid>        the window is shown
  pressed            the "Press" button was pressed
  locked <text>      the read-only "Locked" line edit changed (never comes)
  amount <n>         the "Amount" spin box (0..10, starts at 3) changed
Run with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 on the private desktop."""

import os
import sys

from PyQt5.QtCore import QTimer
from PyQt5.QtWidgets import QApplication, QLineEdit, QPushButton, QSpinBox, QVBoxLayout, QWidget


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

    window.resize(300, 160)
    window.show()
    QTimer.singleShot(0, lambda: say("ready %d" % os.getpid()))
    sys.exit(app.exec_())


if __name__ == "__main__":
    main()
