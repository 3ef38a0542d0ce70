# Defines CorvantaExportingUtils: host nodes made from a tracker or pin
# node's results, placed beside it. With link=True the new node's values
# are expressions of this node's knobs; otherwise its curves are copied.
import nuke


class CorvantaExportingUtils(object):
    TRANSFORM = (('translate', 'translate'), ('rotate', 'rotate'), ('scale', 'uniform_scale'))
    CAMERA = (('focal_length', 'focal'),)
    TRACKED_CAMERA = (('cam_translate', 'translate'), ('cam_rotate', 'rotate'), ('focal_length', 'focal'))

    @staticmethod
    def _make(node, node_class):
        created = nuke.createNode(node_class, inpanel=False)
        created.setXYpos(node.xpos() + 120, node.ypos() + 60)
        return created

    @staticmethod
    def _copy(node, created, pairs, link):
        for source_name, target_name in pairs:
            source = node.knobs().get(source_name)
            target = created.knobs().get(target_name)
            if source is None or target is None:
                continue
            if link:
                for i in range(min(source.arraySize(), target.arraySize())):
                    target.setExpression('%s.%s.%d' % (node.fullName(), source_name, i), i)
            else:
                target.fromScript(source.toScript())
        return created

    @staticmethod
    def export_transform_geo(node, link):
        created = CorvantaExportingUtils._make(node, 'TransformGeo')
        return CorvantaExportingUtils._copy(node, created, CorvantaExportingUtils.TRANSFORM, link)

    @staticmethod
    def export_axis(node, link):
        created = CorvantaExportingUtils._make(node, 'Axis2')
        return CorvantaExportingUtils._copy(node, created, CorvantaExportingUtils.TRANSFORM, link)

    @staticmethod
    def export_transform_rigged_geo(node, link):
        created = CorvantaExportingUtils._make(node, 'TransformRiggedGeo')
        pairs = CorvantaExportingUtils.TRANSFORM + (('bone_transformations', 'bone_transformations'),)
        return CorvantaExportingUtils._copy(node, created, pairs, link)

    @staticmethod
    def export_camera(node, link):
        created = CorvantaExportingUtils._make(node, 'Camera2')
        return CorvantaExportingUtils._copy(node, created, CorvantaExportingUtils.CAMERA, link)

    @staticmethod
    def export_tracked_camera(node, link):
        created = CorvantaExportingUtils._make(node, 'Camera2')
        return CorvantaExportingUtils._copy(node, created, CorvantaExportingUtils.TRACKED_CAMERA, link)

    @staticmethod
    def export_transforms_as_transform_geo(node, curves):
        created = CorvantaExportingUtils._make(node, 'TransformGeo')
        created['useMatrix'].setValue(True)
        created['matrix'].fromScript(curves)
        return created
