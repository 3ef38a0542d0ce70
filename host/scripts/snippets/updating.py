# Installs hx_updater, the update banner's module. This build has no update
# service: nothing is fetched, downloaded or run from outside, and the
# banner stays hidden.
import sys
import types

import nuke


def _corvanta_make_updater():
    module = types.ModuleType('hx_updater')
    banner = ('corvanta_logo_indent', 'corvanta_logo', 'update_message',
              'open_download_page', 'remind_tomorrow', 'skip_update')

    def _show_banner(node, visible):
        knobs = node.knobs()
        for name in banner:
            knob = knobs.get(name)
            if knob is not None:
                knob.setVisible(visible)

    def _version_text(version):
        return '.'.join(str(part) for part in version)

    def check_for_updates(node, product, version):
        _show_banner(node, False)
        return False

    def open_update_page(node, product, version):
        nuke.message('%s %s: no download page is configured for this build.'
                     % (product, _version_text(version)))

    def show_update_later(node, product, version):
        _show_banner(node, False)

    def skip_update(node, product, version):
        _show_banner(node, False)

    module.check_for_updates = check_for_updates
    module.open_update_page = open_update_page
    module.show_update_later = show_update_later
    module.skip_update = skip_update
    return module


hx_updater = _corvanta_make_updater()
sys.modules['hx_updater'] = hx_updater
del _corvanta_make_updater
