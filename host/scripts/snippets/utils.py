# Installs CorvantaUtils: copy and paste of knob expressions through the
# system clipboard (a module-level clipboard where Qt is not available).
import sys
import types


def _corvanta_make_utils():
    module = types.ModuleType('CorvantaUtils')
    state = {'clipboard': ''}

    def _qt_clipboard():
        for binding in ('PySide2', 'PySide6'):
            try:
                widgets = __import__(binding + '.QtWidgets', fromlist=['QtWidgets'])
            except ImportError:
                continue
            app = widgets.QApplication.instance()
            return app.clipboard() if app is not None else None
        return None

    def copy_expression(text):
        state['clipboard'] = str(text)
        board = _qt_clipboard()
        if board is not None:
            board.setText(state['clipboard'])

    def paste_expression():
        board = _qt_clipboard()
        if board is not None:
            return str(board.text())
        return state['clipboard']

    module.copy_expression = copy_expression
    module.paste_expression = paste_expression
    return module


CorvantaUtils = _corvanta_make_utils()
sys.modules['CorvantaUtils'] = CorvantaUtils
del _corvanta_make_utils
