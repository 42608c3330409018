"""The backup-and-restore demo (scripts/demo) runs to the end: the sample
folder comes back equal and nothing is left running."""

import contextlib
import io
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from e2e import backup_demo  # noqa: E402


class DemoTest(unittest.TestCase):
    def test_demo_backs_up_and_restores_the_sample(self):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            status = backup_demo.main(["backup_demo.py"])
        text = out.getvalue()
        self.assertEqual(status, 0, text)
        self.assertIn("check      : the restored tree equals the sample folder", text)
        self.assertIn("nothing left running", text)
        self.assertRegex(text, r"dedup ratio \d+\.\d\d : 1")


if __name__ == "__main__":
    unittest.main()
