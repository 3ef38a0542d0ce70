# Imports the tracks of a selected Tracker or CameraTracker node as user
# tracks ("helpers" table) of this node, as one undo step.
import nuke


def _corvanta_import_tracks():
    node = nuke.thisNode()
    sources = [n for n in nuke.selectedNodes()
               if n.Class().startswith('Tracker') or n.Class().startswith('CameraTracker')]
    if not sources:
        nuke.message('Select a Tracker or a CameraTracker node to import its tracks.')
        return
    source = sources[0]
    tracks = source['tracks']
    columns = 31  # columns of a Tracker's "tracks" table
    count = int(tracks.toScript().count('\n')) if hasattr(tracks, 'toScript') else 0
    first = int(source.firstFrame())
    last = int(source.lastFrame())
    table = node['helpers']
    node['_begin_helpers_import_undo'].execute()
    try:
        for track in range(count):
            node['addUserTrack'].execute()
            row = table.rowCount() - 1 if hasattr(table, 'rowCount') else track
            for frame in range(first, last + 1):
                x = tracks.getValueAt(frame, track * columns + 2)
                y = tracks.getValueAt(frame, track * columns + 3)
                table.setValueAt(x, frame, row * 7 + 2)
                table.setValueAt(y, frame, row * 7 + 3)
    finally:
        node['_end_helpers_import_undo'].execute()


_corvanta_import_tracks()
del _corvanta_import_tracks
