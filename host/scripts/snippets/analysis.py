# The analysis button: asks for the frame range (the bg input's range by
# default), leaves it in the hidden range knobs and starts the run.
import nuke


def _corvanta_run_analysis():
    node = nuke.thisNode()
    root = nuke.root()
    first = int(root['first_frame'].value())
    last = int(root['last_frame'].value())
    source = node.input(0)
    if source is not None:
        first, last = int(source.firstFrame()), int(source.lastFrame())
    text = nuke.getInput('Frames to analyse', '%d-%d' % (first, last))
    if not text:
        return
    frames = nuke.FrameRanges(text).toFrameList()
    if not frames:
        return
    node['_analysis_first_frame'].setValue(min(frames))
    node['_analysis_last_frame'].setValue(max(frames))
    node['_run_analysis'].execute()


_corvanta_run_analysis()
del _corvanta_run_analysis
