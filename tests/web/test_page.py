#!/usr/bin/env python3
"""The web page in a real headless Chromium against vpod-sim, through a USB serial port that Chromium
lists (fakeusb.py). One group of cases per run, each group with its own browser and namespace:

  test_page.py flash|faults|page --site DIR --sim VPOD_SIM --upload VPOD_UPLOAD --shim SO --serve WEB_SERVE

Exit status 77 (skipped) when Chromium or a private mount namespace is not to be had, unless
VPOD_WEB_TESTS=required (scripts/test sets it), which makes that a failure."""

import argparse
import hashlib
import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import fakeusb  # noqa: E402
import rig  # noqa: E402

ARGS = None


def make_image(work, name, size, seed):
    """Bytes that no run shares with another image of the suite, not a multiple of the block size."""
    data = bytearray()
    counter = 0
    while len(data) < size:
        data += hashlib.sha256(b"%d:%d" % (seed, counter)).digest()
        counter += 1
    path = os.path.join(work, name)
    with open(path, "wb") as f:
        f.write(bytes(data[:size]))
    return path, bytes(data[:size])


class PageCase(unittest.TestCase):
    devices = (fakeusb.FLIGHT_CONTROLLER,)
    browser_args = ()

    @classmethod
    def setUpClass(cls):
        cls.rig = rig.Rig(ARGS, cls.devices, cls.browser_args)
        cls.rig.open_browser()
        cls.page = rig.Page(cls.rig.session, cls.rig.url)

    @classmethod
    def tearDownClass(cls):
        cls.rig.close()

    def flash_on_page(self, image_path, sim_args=(), port_index=0):
        sim = self.rig.sim(self.id().rsplit(".", 1)[1], sim_args, port_index)
        self.page.load()
        self.page.choose(image_path)
        self.page.wait_file_taken()
        outcome = self.page.flash()
        return sim, outcome

    def native(self, name, image_path, sim_args=()):
        """The same image through vpod-upload against a simulator of its own, outside the browser."""
        sim = rig.Sim(ARGS.sim, self.rig.work, name, sim_args)
        status, stderr, record = rig.run_native(ARGS.upload, sim, image_path)
        sim.stop()
        return sim, status, stderr, record


class Flash(PageCase):
    def test_flash_is_byte_exact_with_the_native_programs_wire(self):
        path, image = make_image(self.rig.work, "clean.firmware", 40000, 1)
        sim, outcome = self.flash_on_page(path)
        self.assertEqual(outcome["result"], "success", outcome)
        self.assertEqual(outcome["progress"], 100)
        # The simulator ends by itself only once the jump has completed the session it was given.
        self.assertEqual(sim.finish(), 0, sim.requests()[-4:])
        self.assertEqual(sim.flash(), image)

        self.assertEqual(self.page.text("file-sha256"), hashlib.sha256(image).hexdigest())
        self.assertEqual(self.page.text("file-size"), "39.1 KiB (40000 bytes)")
        self.assertEqual(self.page.text("phase"), "Done.")

        native, status, stderr, record = self.native("clean-native", path)
        self.assertEqual(status, 0, stderr)
        self.assertEqual(native.flash(), image)
        self.assertEqual(sim.wire(), native.wire(), "the page put other bytes on the wire than vpod-upload")
        self.assertEqual(sim.requests(), native.requests())

    def test_retried_blocks_go_out_as_the_native_program_sends_them(self):
        path, image = make_image(self.rig.work, "retries.firmware", 3000, 2)
        faults = ["--fault", "block:3:wrong:2", "--fault", "block:7:noreply:1"]
        sim, outcome = self.flash_on_page(path, faults)
        self.assertEqual(outcome["result"], "success", outcome)
        self.assertEqual(sim.finish(), 0, sim.requests()[-4:])
        self.assertEqual(sim.flash(), image)
        native, status, stderr, _ = self.native("retries-native", path, faults)
        self.assertEqual(status, 0, stderr)
        self.assertEqual(sim.wire(), native.wire())
        self.assertEqual(sim.requests(), native.requests())

    def test_bytes_left_on_the_line_are_dropped_before_the_first_command(self):
        path, image = make_image(self.rig.work, "stray.firmware", 1500, 12)
        cases = (("a left-over acknowledgement", b"\x12\x10"),
                 ("a bootloader's banner", b"IAP bootloader v1.2\r\n"),
                 ("a lone byte", b"\x0d"))
        for name, stray in cases:
            with self.subTest(name):
                sim, outcome = self.flash_on_page(path, ["--stray", stray.hex()])
                self.assertEqual(outcome["result"], "success", outcome)
                self.assertEqual(sim.finish(), 0, sim.requests()[-4:])
                self.assertEqual(sim.flash(), image)
                self.page.s.click("#save-log")
                saved = rig.wait_for_file(self.rig.downloads, r"vpod-web-\d{8}T\d{6}\.log")
                with open(saved) as f:
                    log = f.read()
                os.remove(saved)
                self.assertIn("discarded before the first command: %d bytes" % len(stray), log)

    def test_saved_log_tells_the_file_and_the_outcome(self):
        path, image = make_image(self.rig.work, "logged.firmware", 1000, 3)
        sim, outcome = self.flash_on_page(path)
        self.assertEqual(outcome["result"], "success", outcome)
        sim.finish()
        self.page.s.click("#save-log")
        saved = rig.wait_for_file(self.rig.downloads, r"vpod-web-\d{8}T\d{6}\.log")
        with open(saved) as f:
            log = f.read()
        self.assertIn(hashlib.sha256(image).hexdigest(), log)
        self.assertIn('upload of "logged.firmware" to USB 0483:5740', log)
        self.assertIn("outcome: success, 8 blocks", log)

    def test_page_works_offline_once_loaded_and_is_installable(self):
        self.page.load()
        self.assertTrue(self.page.s.run("return navigator.serviceWorker.ready.then(() => true)"))
        self.page.load()
        self.assertTrue(self.page.s.run("return navigator.serviceWorker.controller !== null"))
        errors = self.page.s.cdp("Page.getInstallabilityErrors", {})["installabilityErrors"]
        self.assertEqual(errors, [])
        self.rig.stop_server()
        try:
            path, image = make_image(self.rig.work, "offline.firmware", 700, 4)
            sim, outcome = self.flash_on_page(path)
            self.assertEqual(outcome["result"], "success", outcome)
            self.assertEqual(sim.finish(), 0, sim.requests()[-4:])
            self.assertEqual(sim.flash(), image)
        finally:
            self.rig.start_server()


class Faults(PageCase):
    def test_block_never_answered_fails_after_six_attempts_as_vpod_upload_does(self):
        path, _ = make_image(self.rig.work, "silent.firmware", 1000, 5)
        faults = ["--fault", "block:2:noreply:always"]
        # The native run takes its real time-outs too: it runs beside the page.
        native_result = {}
        native = threading.Thread(target=lambda: native_result.update(
            zip(("sim", "status", "stderr", "record"), self.native("silent-native", path, faults))))
        native.start()
        sim, outcome = self.flash_on_page(path, faults)
        native.join()
        sim.stop()
        self.assertEqual(outcome["result"], "failure")
        self.assertEqual((outcome["step"], outcome["cause"], outcome["block"], outcome["blocks"], outcome["attempts"]),
                         ("block", "noReply", "2", "8", "6"))
        self.assertEqual(native_result["status"], 1, native_result["stderr"])
        said = native_result["stderr"].strip().splitlines()
        # "vpod-upload: PORT: writing block 2 of 8: The flight controller stopped answering. No reply came within
        # 1 s. 6 attempts were made.", then the next step on a line of its own
        prefix = "vpod-upload: %s: " % native_result["sim"].pty
        reasons = [line[len(prefix):] for line in said if line.startswith(prefix)]
        self.assertEqual(reasons, [outcome["reason"]], said)
        self.assertEqual(sum("block 2: noreply" in r for r in sim.requests()), 6)
        self.assertFalse(any("jump" in r for r in sim.requests()))
        self.assertEqual(sim.wire(), native_result["sim"].wire())

    def test_late_acknowledgement_ends_out_of_step_without_the_jump(self):
        path, image = make_image(self.rig.work, "late.firmware", 2000, 6)
        sim, outcome = self.flash_on_page(path, ["--fault", "block:3:late"])
        sim.stop()
        self.assertEqual(outcome["result"], "failure")
        self.assertEqual((outcome["step"], outcome["cause"], outcome["block"]), ("block", "outOfStep", "3"))
        self.assertIn("out of step", outcome["reason"])
        self.assertEqual(outcome["next"], "Reconnect the drone and upload again.")
        self.assertFalse(any("jump" in r for r in sim.requests()), sim.requests())

    def test_device_unplugged_mid_upload(self):
        path, _ = make_image(self.rig.work, "unplugged.firmware", 4000, 7)
        sim, outcome = self.flash_on_page(path, ["--hangup-at-block", "5"])
        self.assertEqual(sim.finish(), 3)  # hung up as asked
        self.assertEqual(outcome["result"], "failure")
        self.assertEqual((outcome["step"], outcome["cause"], outcome["block"]), ("block", "linkLost", "5"))
        self.assertEqual(outcome["reason"], "writing block 5 of 32: The connection to the flight controller was lost.")
        self.assertIn("USB cable", outcome["next"])
        # The page lets the port go: the next upload opens it again.
        path, image = make_image(self.rig.work, "after.firmware", 500, 8)
        sim, outcome = self.flash_on_page(path)
        self.assertEqual(outcome["result"], "success", outcome)
        self.assertEqual(sim.finish(), 0, sim.requests()[-4:])
        self.assertEqual(sim.flash(), image)


class Page(PageCase):
    # A debugger's serial port listed before the flight controller's: the page must take the second.
    devices = (fakeusb.DEBUGGER, fakeusb.FLIGHT_CONTROLLER)
    browser_args = ("--host-resolver-rules=MAP vpod.test 127.0.0.1",)

    def test_without_web_serial_the_page_names_the_browsers_that_work(self):
        script = self.page.s.cdp("Page.addScriptToEvaluateOnNewDocument",
                                 {"source": "delete Navigator.prototype.serial;"})
        try:
            self.assertEqual(self.page.load(), "unsupported")
        finally:
            self.page.s.cdp("Page.removeScriptToEvaluateOnNewDocument", {"identifier": script["identifier"]})
        self.assertTrue(self.page.visible("unsupported"))
        self.assertFalse(self.page.visible("app"))
        self.assertEqual(self.page.s.run("return document.getElementById('unsupported').dataset.reason"), "no-serial")
        self.assertIn("cannot reach serial ports", self.page.text("unsupported-text"))
        for browser in ("Chrome", "Edge", "Opera"):
            self.assertIn(browser, self.page.text("unsupported-browsers"))

    def test_outside_a_secure_context_the_page_says_how_to_open_it(self):
        self.assertEqual(self.page.load("http://vpod.test:%d/" % self.rig.port), "unsupported")
        self.assertEqual(self.page.s.run("return document.getElementById('unsupported').dataset.reason"), "insecure")
        self.assertIn("HTTPS", self.page.text("unsupported-text"))

    def test_file_checks_before_anything_is_written(self):
        self.page.load()
        notes, _ = make_image(self.rig.work, "notes.txt", 300, 9)
        self.page.choose(notes)
        self.page.s.wait_for("return !document.getElementById('confirm-type').hidden", "the question", 30)
        self.assertIn("notes.txt", self.page.text("confirm-type-text"))
        self.page.s.click("#confirm-type-no")
        self.assertFalse(self.page.visible("file-info"))
        self.assertTrue(self.page.s.run("return document.getElementById('flash').disabled"))

        self.page.choose(notes)
        self.page.s.wait_for("return !document.getElementById('confirm-type').hidden", "the question", 30)
        self.page.s.click("#confirm-type-yes")
        self.page.wait_file_taken()
        self.assertEqual(self.page.text("file-name"), "notes.txt")

        empty = os.path.join(self.rig.work, "empty.firmware")
        open(empty, "wb").close()
        self.page.choose(empty)
        self.page.s.wait_for("return !document.getElementById('file-problem').hidden", "the refusal", 30)
        self.assertEqual(self.page.text("file-problem-reason"), 'The file "empty.firmware" is empty.')
        self.assertEqual(self.page.text("file-problem-next"), "Choose the file again.")
        self.assertTrue(self.page.s.run("return document.getElementById('flash').disabled"))

    def test_dropped_file_is_taken_with_its_size_and_hash(self):
        self.page.load()
        self.page.s.run("""
            const data = new Uint8Array(300).map((_, i) => (i * 7) & 255);
            const transfer = new DataTransfer();
            transfer.items.add(new File([data], '掉落.firmware'));
            document.getElementById('drop').dispatchEvent(new DragEvent('drop', {dataTransfer: transfer}));""")
        self.page.wait_file_taken()
        self.assertEqual(self.page.text("file-name"), "掉落.firmware")
        self.assertEqual(self.page.text("file-size"), "300 bytes")
        self.assertEqual(self.page.text("file-sha256"),
                         hashlib.sha256(bytes((i * 7) & 255 for i in range(300))).hexdigest())

    def test_takes_the_flight_controller_never_the_debugger(self):
        path, image = make_image(self.rig.work, "choice.firmware", 900, 10)
        sim, outcome = self.flash_on_page(path, port_index=1)
        self.assertEqual(outcome["result"], "success", outcome)
        self.assertEqual(sim.finish(), 0, sim.requests()[-4:])
        self.assertEqual(sim.flash(), image)
        self.assertIn("0483:5740", self.page.text("device-status"))

    def test_chinese_page(self):
        try:
            self.rig.open_browser(prefs={"intl.accept_languages": "zh-CN,zh"}, extra_args=["--lang=zh-CN"])
            self.page = rig.Page(self.rig.session, self.rig.url)
            self.page.load()
            self.assertEqual(self.page.s.run("return document.documentElement.lang"), "zh-CN")
            self.assertEqual(self.page.text("flash"), "升级飞控")
            self.assertEqual(self.page.s.run("return document.title"), "V-POD 升级工具")
            # A failure's reason and next step, in Chinese: a count the device refuses.
            path, _ = make_image(self.rig.work, "big.firmware", 1000, 11)
            sim, outcome = self.flash_on_page(path, ["--fault", "down:wrong"], port_index=1)
            sim.stop()
            self.assertEqual(outcome["result"], "failure")
            self.assertEqual(outcome["title"], "升级失败。")
            self.assertEqual(outcome["reason"],
                             "发送块数：飞控拒绝了该固件：固件超出此飞控可容纳的大小，或者不是为此飞控制作的。"
                             "它应答了 0x12 0x11，而不是确认应答 0x12 0x10。该固件共 8 块（1000 字节）。")
            self.assertEqual(outcome["next"], "请选择适用于此飞控的固件。")
            # Switched to English, the same outcome speaks English, and the choice is kept.
            self.page.s.run("const s = document.getElementById('language'); s.value = 'en';"
                            "s.dispatchEvent(new Event('change'));")
            self.assertEqual(self.page.text("outcome-next"), "Choose the firmware made for this flight controller.")
            self.assertIn("refused the firmware", self.page.text("outcome-reason"))
            self.assertIn("It answered 0x12 0x11 instead of the acknowledgement 0x12 0x10. The firmware has 8 blocks "
                          "(1000 bytes).", self.page.text("outcome-reason"))
            self.assertEqual(self.page.text("flash"), "Update the flight controller")
            self.page.load()
            self.assertEqual(self.page.text("flash"), "Update the flight controller")
        finally:
            self.rig.open_browser()
            type(self).page = rig.Page(self.rig.session, self.rig.url)


GROUPS = {"flash": Flash, "faults": Faults, "page": Page}


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("group", choices=sorted(GROUPS))
    for option in ("site", "sim", "upload", "shim", "serve"):
        parser.add_argument("--" + option, required=True)
    ARGS, rest = parser.parse_known_args()
    fakeusb.reexec_in_private_mounts()
    try:
        rig.check_available(os.environ.get("VPOD_WEB_TESTS") == "required")
    except rig.Unavailable as e:
        print("SKIPPED: %s" % e)
        return rig.SKIPPED
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(GROUPS[ARGS.group])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
