"""A Python host that ends with everything open: a writer process creates a
database and a table with an index, commits rows in a transaction and leaves
its session, database, table handles and a statement with its result open;
it then ends by falling off the end of the script, by sys.exit, by an
uncaught exception, or unloads the library (dlclose) and goes on. Each time
the writer must end as the host asked (no crash), and the next process finds
every committed row, the index agreeing, and no lock entry left behind.

usage: CvxApiExit.py PATH-TO-libcvxengine.so
       CvxApiExit.py PATH-TO-libcvxengine.so write FOLDER HOW
"""
import ctypes
import glob
import os
import subprocess
import sys
import tempfile
import unittest
from ctypes import POINTER, c_int16, c_int32

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import CvxApiHost as host  # noqa: E402

ROWS = 25
WAYS = {"end": 0, "sys.exit": 3, "exception": 1, "dlclose": 0}


def load(path):
    lib = host.load(path)
    W = POINTER(host.WCHAR)
    for name, (result, args) in {
        "CvxSessBeginTransaction": (c_int16, [c_int16]),
        "CvxSessEndTransaction": (c_int16, [c_int16]),
        "CvxSessCreateStatement": (c_int16, [c_int16]),
        "CvxStmtSetSqlText": (c_int16, [c_int16, W]),
        "CvxStmtPrepare": (c_int16, [c_int16, c_int16]),
        "CvxStmtExecute": (c_int32, [c_int16]),
        "CvxStmtCreateResultTableHdl": (c_int16, [c_int16]),
    }.items():
        function = getattr(lib, name)
        function.restype = result
        function.argtypes = args
    return lib


class Host(host.EngineHostTest):
    """The helpers of the host test on a database of the caller's."""

    def __init__(self, lib, db):
        super().__init__()
        host.LIB = lib
        self.db = db

    def runTest(self):
        pass


def write(lib, folder, how):
    """The writer: commits ROWS rows, opens more, and ends as HOW says."""
    h = Host(lib, folder + "/jokes")
    h.sess = lib.CvxCreateSession(host.wstr(""))
    h.assertGreater(h.sess, 0)
    h.assertEqual(lib.CvxSessCreateDatabase(h.sess, 0, host.wstr(h.db), 0, 0, host.wstr("")), 0)
    h.assertEqual(lib.CvxSessOpenDb(h.sess, host.wstr(h.db), host.wstr(""), host.wstr(""), 0, 0), 0)
    rltn = h.people()
    table = lib.CvxTableCreate(rltn, host.wstr("people"))
    h.assertGreater(table, 0)
    pos = h.positions(table)
    h.assertEqual(lib.CvxSessBeginTransaction(h.sess), 0)
    for no in range(ROWS):
        h.append(table, pos, "name %03d" % (ROWS - no), no)
    h.assertEqual(lib.CvxSessEndTransaction(h.sess), 0, h.last_error())
    stmt = lib.CvxSessCreateStatement(h.sess)
    h.assertGreater(stmt, 0)
    h.assertEqual(lib.CvxStmtSetSqlText(stmt, host.wstr("SELECT Name FROM people WHERE Age < 10")), 0)
    h.assertEqual(lib.CvxStmtPrepare(stmt, 0), 0, h.last_error())
    h.assertGreaterEqual(lib.CvxStmtExecute(stmt), 0)
    h.assertGreater(lib.CvxStmtCreateResultTableHdl(stmt), 0)
    h.assertEqual(lib.CvxTableSetIndex(table, host.wstr("ByName"), 0), 0)
    h.assertGreaterEqual(lib.CvxTableFirst(table), 0)
    sys.stdout.flush()
    if how == "sys.exit":
        sys.exit(WAYS[how])
    if how == "exception":
        raise RuntimeError("the host gives up with everything open")
    if how == "dlclose":
        import _ctypes
        _ctypes.dlclose(lib._handle)
        print("unloaded")


class ExitWithEverythingOpen(unittest.TestCase):
    def test_each_way_out_keeps_the_committed_rows_and_frees_the_locks(self):
        for how, code in WAYS.items():
            with self.subTest(how=how), tempfile.TemporaryDirectory(prefix="cvxexit") as folder:
                done = subprocess.run([sys.executable, __file__, LIB_PATH, "write", folder, how],
                                      capture_output=True, text=True, timeout=120)
                self.assertEqual(done.returncode, code, done.stderr)
                if how == "exception":
                    self.assertIn("RuntimeError: the host gives up", done.stderr)
                self.assertEqual(done.stdout.strip(), "unloaded" if how == "dlclose" else "")
                self.assertEqual(glob.glob(folder + "/**/*.cvxl", recursive=True), [])
                self.read_back(folder)

    def read_back(self, folder):
        h = Host(LIB, folder + "/jokes")
        h.sess = LIB.CvxCreateSession(host.wstr(""))
        self.assertGreater(h.sess, 0)
        self.assertEqual(LIB.CvxSessOpenDb(h.sess, host.wstr(h.db), host.wstr(""), host.wstr(""), 0, 0), 0)
        rltn = LIB.CvxSessOpenTable(h.sess, host.wstr("people"), host.wstr(""), 15, 0, 0)
        self.assertGreater(rltn, 0, h.last_error())
        table = LIB.CvxTableCreate(rltn, host.wstr("people"))
        pos = h.positions(table)
        self.assertEqual(LIB.CvxTableGetRowCount(table), ROWS)
        self.assertEqual(LIB.CvxTableSetIndex(table, host.wstr("ByName"), 0), 0)
        seen = []
        row = LIB.CvxTableFirst(table)
        while row >= 0 and len(seen) <= ROWS:
            seen.append(h.read(table, pos))
            row = LIB.CvxTableMoveBy(table, 1)
        self.assertEqual(seen, [("name %03d" % (no + 1), ROWS - 1 - no) for no in range(ROWS)])
        self.assertEqual(LIB.CvxTableDelete(table), 0)
        self.assertEqual(LIB.CvxSessDelete(h.sess), 0)


if __name__ == "__main__":
    LIB_PATH = os.path.abspath(sys.argv[1])
    if len(sys.argv) == 5 and sys.argv[2] == "write":
        write(load(LIB_PATH), sys.argv[3], sys.argv[4])
    else:
        LIB = load(LIB_PATH)
        unittest.main(argv=[sys.argv[0]], defaultTest="ExitWithEverythingOpen")
