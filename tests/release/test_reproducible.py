"""Two clean builds of the same source, copied to two paths of different
lengths and built in two trees there, give a byte-identical installer; and
the comparison notices a link time stamp once it comes back."""
import os
import shutil
import tempfile
import unittest

from release import support


class ReproducibleBuild(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="vlm-repro-")
        cls.sources, cls.trees, cls.exes = [], [], []
        for place in ("a", os.path.join("second", "copy-at-a-longer-path")):
            source = support.copy_source(os.path.join(cls.work, place, "src"))
            tree = os.path.join(cls.work, place, "tree-" + place.replace(os.sep, "-"))
            support.configure(source, tree)
            cls.sources.append(source)
            cls.trees.append(tree)
            cls.exes.append(support.build_installer(tree))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_the_two_builds_are_byte_identical(self):
        a, b = support.read(self.exes[0]), support.read(self.exes[1])
        self.assertTrue(a == b, "the builds differ: " + support.describe(support.differences(a, b)))
        self.assertEqual(support.pe_field(a, "COFF TimeDateStamp"), 0)
        self.assertEqual(support.pe_field(a, "debug directory entry"), 0, "no debug directory (no build id)")
        for root in (support.SOURCE_DIR, self.work):
            self.assertFalse(root.encode() in a, "the exe names the path " + root)

    def test_a_link_time_stamp_is_caught(self):
        # A link option that brings the PE time stamp back, at the time of
        # linking as in an ordinary build; the objects stay as they are.
        source, tree = self.sources[1], self.trees[1]
        libraries = support.cache_value(tree, "CMAKE_CXX_STANDARD_LIBRARIES")
        env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
        try:
            support.configure(source, tree, "-DCMAKE_CXX_STANDARD_LIBRARIES=%s -Wl,--insert-timestamp" % libraries,
                              env=env)
            stamped = support.read(support.build_installer(tree, env=env))
            self.assertNotEqual(support.pe_field(stamped, "COFF TimeDateStamp"), 0)
            found = support.differences(support.read(self.exes[0]), stamped)
            self.assertIn("COFF TimeDateStamp", found, support.describe(found))
        finally:
            support.configure(source, tree, "-DCMAKE_CXX_STANDARD_LIBRARIES=" + libraries)
            support.build_installer(tree)
        a, b = support.read(self.exes[0]), support.read(self.exes[1])
        self.assertTrue(a == b, "without the option again: " + support.describe(support.differences(a, b)))


if __name__ == "__main__":
    unittest.main()
