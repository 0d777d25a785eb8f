#!/usr/bin/env python3
"""The web page in a real headless Chromium against vpod-sim, through a USB serial port that Chromium
lists (fakeusb.py). One group of cases per run, each group with its own browser and namespace:

  test_page.py flash|faults|page --site DIR --sim VPOD_SIM --upload VPOD_UPLOAD --shim SO --serve WEB_SERVE

Exit status 77 (skipped) when Chromium or a private mount and network namespace is not to be had, unless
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
        # A success ends once the jump has left for the line, which the simulator may not have read yet: it
        # ends by itself when the port hangs up. Stopped at once, its wire could lack the jump.
        if status == 0:
            sim.finish()
        else:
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

    def test_drone_pulled_out_mid_upload_then_plugged_in_again(self):
        path, image = make_image(self.rig.work, "pulled.firmware", 2000, 16)
        # Block 5 is never answered, so that the drone is pulled out while the page is at it.
        sim = self.rig.sim("pulled", ["--fault", "block:5:noreply:always"], 0)
        self.page.load()
        self.page.choose(path)
        self.page.wait_file_taken()
        self.page.s.click("#flash")
        self.page.s.wait_for("return document.getElementById('phase').textContent === 'Writing block 5 of 16...'",
                             "block 5", rig.START_TIMEOUT)
        # The simulator stays on its line: only the browser's word that the device went ends the run.
        self.rig.root.pull_out(0)
        outcome = self.page.outcome()
        sim.stop()
        self.assertEqual(outcome["result"], "failure")
        self.assertEqual((outcome["step"], outcome["cause"], outcome["block"]), ("block", "linkLost", "5"))
        self.assertEqual(outcome["reason"], "writing block 5 of 16: The connection to the flight controller was lost.")
        self.assertFalse(any("jump" in r for r in sim.requests()), sim.requests())
        self.page.s.wait_for("return document.getElementById('device-status').textContent.startsWith('No flight')",
                             "the port to be gone", 30)

        # Plugged in again, the drone is a new port, written when the page is waiting for it.
        self.page.s.click("#flash")
        self.page.s.wait_for("return document.getElementById('phase').textContent.startsWith('Waiting for the flight')",
                             "the wait for the drone", 30)
        again = self.rig.plug_in("pulled-again", 0)
        outcome = self.page.outcome()
        self.assertEqual(outcome["result"], "success", outcome)
        self.assertEqual(again.finish(), 0, again.requests()[-4:])
        self.assertEqual(again.flash(), image)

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
        # The drone just written is not offered again.
        self.assertEqual(self.page.text("device-status"),
                         "This drone is updated. Unplug it and plug in the next drone: the page waits for its port.")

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


class Drones(PageCase):
    """Two flight controllers granted at once, and what a screen reader and a small screen get."""
    devices = (fakeusb.FLIGHT_CONTROLLER, fakeusb.FLIGHT_CONTROLLER)

    def wait_text(self, element_id, text):
        self.page.s.wait_for("return document.getElementById(arguments[0]).textContent === arguments[1]",
                             "%s to say %r" % (element_id, text), 30, element_id, text)

    def wait_ports(self, count):
        self.page.s.wait_for("return navigator.serial.getPorts().then((ports) => ports.length === arguments[0])",
                             "the browser to list %d ports" % count, 30, count)

    def choices(self):
        return self.page.s.run("return Array.from(document.querySelectorAll('#port-choice option'), o => o.text)")

    def test_two_drones_the_one_chosen_is_written_then_the_next(self):
        path, image = make_image(self.rig.work, "two.firmware", 1100, 13)
        sims = [self.rig.sim("drone%d" % i, (), i) for i in range(2)]
        self.page.load()
        self.page.choose(path)
        self.page.wait_file_taken()
        self.assertEqual(self.page.text("device-status"), "2 flight controllers are connected: choose the one to "
                         "update, or leave only its drone plugged in.")
        self.assertTrue(self.page.visible("port-choice-box"))
        self.assertEqual(self.choices(), ["Choose one...", "Flight controller 1 (USB 0483:5740)",
                                          "Flight controller 2 (USB 0483:5740)"])
        # No choice, no upload: the page asks instead of guessing.
        self.page.s.click("#flash")
        self.page.s.wait_for("return document.getElementById('phase').textContent.startsWith('Choose')", "the question",
                             30)
        self.assertEqual(self.page.s.run("return document.activeElement.id"), "port-choice")

        self.page.s.run("const s = document.getElementById('port-choice'); s.value = '1';"
                        "s.dispatchEvent(new Event('change'));")
        self.wait_text("device-status", "Flight controller ready: Flight controller 2 (USB 0483:5740).")
        outcome = self.page.flash()
        self.assertEqual(outcome["result"], "success", outcome)
        self.assertEqual(outcome["next"], "To update another drone, unplug this one and plug in the next.")
        written = [sim for sim in sims if sim.requests()]
        self.assertEqual(len(written), 1, "one drone chosen, one written")
        first = written[0]
        self.assertEqual(first.finish(), 0)
        self.assertEqual(first.flash(), image)
        # The finished drone is not offered again: the other is the only one left, under its own name.
        self.wait_text("device-status", "Flight controller ready: Flight controller 1 (USB 0483:5740).")
        self.assertFalse(self.page.visible("port-choice-box"))

        outcome = self.page.flash()
        self.assertEqual(outcome["result"], "success", outcome)
        second = sims[1 - sims.index(first)]
        self.assertEqual(second.finish(), 0)
        self.assertEqual(second.flash(), image)

        # Both written: the page waits for a new port rather than writing either again.
        self.wait_text("device-status",
                       "This drone is updated. Unplug it and plug in the next drone: the page waits for its port.")
        self.page.s.click("#flash")
        self.page.s.wait_for("return document.getElementById('phase').textContent.startsWith('Waiting for the next')",
                             "the wait for the next drone", 30)
        self.assertEqual(self.page.text("phase"),
                         "Waiting for the next drone: unplug the updated one and plug in the next.")
        self.assertTrue(self.page.visible("cancel"))

        # One updated drone unplugged: the browser drops its port, and the page goes on waiting.
        self.rig.root.pull_out(0)
        self.wait_ports(1)
        self.assertEqual(self.page.text("phase"),
                         "Waiting for the next drone: unplug the updated one and plug in the next.")
        self.assertTrue(self.page.s.run("return document.getElementById('flash').disabled"))

        # The next drone, on a port of its own: the page writes it without being asked again.
        third = self.rig.plug_in("drone2", 2)
        outcome = self.page.outcome()
        self.assertEqual(outcome["result"], "success", outcome)
        self.assertEqual(third.finish(), 0, third.requests()[-4:])
        self.assertEqual(third.flash(), image)

        # An updated drone plugged in again is a new port, which the page writes again when asked.
        self.page.s.click("#flash")
        self.wait_text("phase", "Waiting for the next drone: unplug the updated one and plug in the next.")
        self.rig.root.pull_out(1)
        self.wait_ports(1)
        again = self.rig.plug_in("drone1-again", 1)
        outcome = self.page.outcome()
        self.assertEqual(outcome["result"], "success", outcome)
        self.assertEqual(again.finish(), 0, again.requests()[-4:])
        self.assertEqual(again.flash(), image)

    def test_port_that_will_not_open_is_explained_in_chinese(self):
        # A port the system refuses to open (held by another program, or not the user's to use): the
        # browser says only "Failed to open serial port.", in English.
        for index in range(2):
            self.rig.root.unplug(index)
        path, _ = make_image(self.rig.work, "busy.firmware", 500, 14)
        try:
            self.rig.open_browser(prefs={"intl.accept_languages": "zh-CN,zh"}, extra_args=["--lang=zh-CN"])
            self.page = rig.Page(self.rig.session, self.rig.url)
            self.page.load()
            self.page.choose(path)
            self.page.wait_file_taken()
            self.page.s.run("const s = document.getElementById('port-choice'); s.value = '0';"
                            "s.dispatchEvent(new Event('change'));")
            self.wait_text("device-status", "飞控已就绪：飞控 1（USB 0483:5740）。")
            outcome = self.page.flash()
            self.assertEqual(outcome["result"], "failure")
            self.assertEqual(outcome["title"], "升级失败。")
            self.assertEqual(outcome["reason"], "无法打开飞控的端口（USB 0483:5740）：另一个程序或浏览器标签页正在使用它，"
                             "或者这台电脑不允许浏览器使用它。")
            self.assertEqual(outcome["next"], "请关闭可能使用该飞行器端口的其他所有程序和浏览器标签页（串口终端、其他升级工具、"
                             "V-POD 升级工具窗口），拔下飞行器后重新插入，再点击“升级飞控”。在 Linux 上，您的用户还必须有权使用串口"
                             "（dialout 组）。")
            shown = self.page.s.run("return document.getElementById('outcome').innerText")
            self.assertNotIn("SerialPort", shown)
            self.assertNotIn("README", shown)
        finally:
            self.rig.open_browser()
            type(self).page = rig.Page(self.rig.session, self.rig.url)

    def test_screen_reader_hears_steps_and_tenths_and_lands_on_the_outcome(self):
        self.page.s.call("POST", "/window/rect", {"width": 1366, "height": 768})
        path, image = make_image(self.rig.work, "long.firmware", 1600 * 128 - 50, 15)
        sim = self.rig.sim("long", (), 0)
        # Whichever of the two ports is chosen leads to it.
        self.rig.root.plug(sim.pty, 1)
        self.page.load()
        self.page.choose(path)
        self.page.wait_file_taken()
        self.page.s.run("""
            window.said = [];
            new MutationObserver((records) => {
              for (const r of records) for (const n of r.addedNodes) window.said.push(n.textContent);
            }).observe(document.getElementById('announce'), {childList: true, characterData: true, subtree: true});
            window.scrollTo(0, 0);""")
        self.page.s.run("const s = document.getElementById('port-choice'); s.value = '0';"
                        "s.dispatchEvent(new Event('change'));")
        self.wait_text("device-status", "Flight controller ready: Flight controller 1 (USB 0483:5740).")
        outcome = self.page.flash()
        self.assertEqual(outcome["result"], "success", outcome)
        self.assertEqual(sim.finish(), 0)
        self.assertEqual(sim.flash(), image)
        said = self.page.s.run("return window.said")
        self.assertEqual(said, ["Opening the port of the flight controller (USB 0483:5740)...",
                                "Clearing the boot flag...", "Erasing the flash (up to 20 seconds)...",
                                "Writing block 1 of 1600..."] +
                         ["%d %% of the firmware written." % (10 * i) for i in range(1, 11)] +
                         ["Starting the new firmware...", "Done."])

        tree = self.page.s.cdp("Accessibility.getFullAXTree", {})["nodes"]
        root = self.page.s.cdp("DOM.getDocument", {})["root"]["nodeId"]

        def node(css):
            found = self.page.s.cdp("DOM.querySelector", {"nodeId": root, "selector": css})["nodeId"]
            return self.page.s.cdp("Accessibility.getPartialAXTree",
                                   {"nodeId": found, "fetchRelatives": False})["nodes"][0]

        def value(n, key):
            return (n.get(key) or {}).get("value")

        def prop(n, key):
            return next((p["value"].get("value") for p in n.get("properties", []) if p["name"] == key), None)

        bars = [value(n, "name") for n in tree if value(n, "role") == "progressbar"]
        self.assertEqual(bars, ["Update progress"])
        # The line that follows every block is shown, not spoken; the region that speaks is polite.
        self.assertIsNone(prop(node("#phase"), "live"))
        self.assertEqual((value(node("#announce"), "role"), prop(node("#announce"), "live")), ("status", "polite"))
        focused = [n for n in tree if prop(n, "focused") and value(n, "role") != "RootWebArea"]
        self.assertEqual([value(n, "name") for n in focused],
                         ["The update is complete: the flight controller starts the new firmware."])
        box = self.page.s.run("const r = document.getElementById('outcome').getBoundingClientRect();"
                              "return [r.top, r.bottom, window.innerHeight];")
        self.assertGreaterEqual(box[0], 0, box)
        self.assertLessEqual(box[1], box[2], box)


GROUPS = {"flash": Flash, "faults": Faults, "page": Page, "drones": Drones}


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
