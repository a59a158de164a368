#!/usr/bin/python3
"""The web page of `ondix1ctl serve` in a real browser: Debian's chromium, headless, driven by
Selenium through chromium-driver, over the virtual generator; and its HTTP API as a hostile
client would use it.

Usage: web_test.py ONDIX1-VIRTUAL ONDIX1CTL [--screenshot FILE]
"""
import atexit
import http.client
import http.server
import os
import shutil
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

SCREENSHOT = None
if "--screenshot" in sys.argv:
    at = sys.argv.index("--screenshot")
    SCREENSHOT = sys.argv[at + 1]
    del sys.argv[at:at + 2]

import scpi_test  # noqa: E402  (takes the programs from the arguments)
from scpi_test import Server, exact_hz, read_to_end, word_of  # noqa: E402

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402


def browser(*arguments):
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    profile = tempfile.mkdtemp(prefix="ondix1-chromium-")
    atexit.register(shutil.rmtree, profile, True)
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1000,1100", "--user-data-dir=" + profile, *arguments):
        options.add_argument(argument)
    return webdriver.Chrome(service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver"), options=options)


def text_of(driver, element_id):
    return driver.find_element(By.ID, element_id).text


def wait_for(driver, condition, what, timeout=10):
    return WebDriverWait(driver, timeout).until(lambda d: condition(d), message=what)


def fill(driver, element_id, text):
    field = driver.find_element(By.ID, element_id)
    field.clear()
    field.send_keys(text)


class Page(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(web=True, virtual_args=("--serial", "<b>SN&7</b>"))
        cls.url = cls.server.web + "inst0/"
        cls.one, cls.two = browser(), browser()
        for driver in (cls.one, cls.two):
            driver.get(cls.url)

    @classmethod
    def tearDownClass(cls):
        cls.one.quit()
        cls.two.quit()
        cls.server.stop()

    def present(self, driver, hertz):
        wait_for(driver, lambda d: text_of(d, "present-hz") == exact_hz(word_of(hertz)),
                 "the page shows %s Hz, not %s" % (hertz, text_of(driver, "present-hz")))

    def test_a_the_page_shows_the_generator_and_escapes_what_it_sends(self):
        wait_for(self.one, lambda d: "Ondix-1, 100 MHz clock" in text_of(d, "identity"), "no identity")
        # Shown as text: the serial's markup is not the page's.
        self.assertIn("serial <b>SN&7</b>", text_of(self.one, "identity"))
        self.assertEqual(self.one.find_elements(By.CSS_SELECTOR, "#identity b"), [])
        self.assertEqual(text_of(self.one, "stored-hz"), "0")

    def test_b_a_set_reaches_the_generator_and_every_page(self):
        fill(self.one, "frequency", "1 kHz")
        self.one.find_element(By.ID, "set").click()
        wait_for(self.one, lambda d: "Set to 1000 Hz" in text_of(d, "message"), "no confirmation")
        word = word_of(1000)
        self.assertIn("host->gen 01 %02X %02X %02X %02X" % tuple(word.to_bytes(4, "little")), self.server.log())
        self.present(self.one, 1000)
        self.present(self.two, 1000)
        # And a set from elsewhere, through SCPI, is shown too.
        i = self.server.visa()
        i.query("FREQ 2500.5;*OPC?")
        i.close()
        self.present(self.two, "2500.5")
        self.present(self.one, "2500.5")

    def test_b_a_page_whose_token_is_refused_takes_a_new_one_and_acts(self):
        # As after a restart of the server, which knows none of its old pages' tokens.
        self.two.execute_script("token = '0'.repeat(32);")
        fill(self.two, "frequency", "1.5 kHz")
        self.two.find_element(By.ID, "set").click()
        wait_for(self.two, lambda d: "Set to 1500 Hz" in text_of(d, "message"), "no confirmation: %s" % text_of(self.two, "message"))
        self.present(self.one, 1500)
        self.assertNotEqual(self.two.execute_script("return token;"), "0" * 32, "a new token taken")

    def test_c_a_value_the_tool_would_refuse_is_refused_with_its_reason(self):
        before = len(self.server.set_words())
        fill(self.one, "frequency", "1 kV")
        self.one.find_element(By.ID, "set").click()
        wait_for(self.one, lambda d: "bad" in d.find_element(By.ID, "message").get_attribute("class"), "no refusal")
        self.assertIn("unit", text_of(self.one, "message"))
        self.assertEqual(len(self.server.set_words()), before)

    def test_d_a_sweep_is_followed_by_a_second_page_and_aborted(self):
        for element_id, text in (("sweep-start", "1k"), ("sweep-stop", "2k"), ("sweep-points", "400"),
                                 ("sweep-dwell", "25ms")):
            fill(self.one, element_id, text)
        self.one.find_element(By.ID, "sweep-run").click()
        wait_for(self.two, lambda d: " of 400" in text_of(d, "progress-text"), "the second page shows no progress")
        first = int(text_of(self.two, "progress-text").split()[1])
        wait_for(self.two, lambda d: int(text_of(d, "progress-text").split()[1]) > first + 5, "no progress")
        # The plot has the points so far: the canvas is drawn on.
        drawn = self.two.execute_script(
            "const c = document.getElementById('plot'); const d = c.getContext('2d')"
            ".getImageData(0, 0, c.width, c.height).data; let n = 0;"
            "for (let i = 0; i < d.length; i += 4) if (d[i + 2] > 150 && d[i] < 60) n++; return n;")
        self.assertGreater(drawn, 20, "the plot shows no line")
        if SCREENSHOT:
            self.two.save_screenshot(SCREENSHOT)
        self.one.find_element(By.ID, "sweep-abort").click()
        for driver in (self.one, self.two):
            wait_for(driver, lambda d: text_of(d, "progress-text") == "no sweep", "the sweep is not shown ended")
            self.present(driver, 0)  # back at the stored word
        time.sleep(0.3)
        count = len(self.server.set_words())
        time.sleep(0.3)
        self.assertEqual(len(self.server.set_words()), count, "the sweep still runs")

    def test_e_a_list_pasted_runs_in_order_and_a_bad_line_is_named(self):
        fill(self.one, "list-text", "frequency,dwell\n1k,1ms\n3000\n2 kHz")
        fill(self.one, "list-dwell", "1ms")
        before = len(self.server.set_words())
        self.one.find_element(By.ID, "list-run").click()
        wait_for(self.one, lambda d: "Running a list of 3 points" in text_of(d, "message"), "no confirmation")
        self.server.wait_for("sweep ended: 3 points")
        words = [line.split("host->gen ")[1] for line in self.server.set_words()[before:]]
        self.assertEqual(words[:3], ["01 %02X %02X %02X %02X" % tuple(word_of(h).to_bytes(4, "little"))
                                     for h in (1000, 3000, 2000)])
        before = len(self.server.set_words())
        fill(self.one, "list-text", "1k\n12a")
        self.one.find_element(By.ID, "list-run").click()
        wait_for(self.one, lambda d: "line 2 ('12a')" in text_of(d, "message"), "the bad line is not named")
        self.assertEqual(len(self.server.set_words()), before, "nothing sent")


class Forged(unittest.TestCase):
    """Requests a page of another site, or a client without the page, can make."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server(web=True, hislip=True)
        parsed = urllib.parse.urlsplit(cls.server.web)
        cls.host, cls.port = parsed.hostname, parsed.port
        page = http.client.HTTPConnection(cls.host, cls.port, timeout=5)
        page.request("GET", "/inst0/")
        html = page.getresponse().read().decode()
        cls.token = html.split('name="csrf-token" content="')[1].split('"')[0]
        cls.page_id = html.split('name="page-id" content="')[1].split('"')[0]

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def request(self, method, path, body=None, headers=None):
        c = http.client.HTTPConnection(self.host, self.port, timeout=5)
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        return r.status, r.read().decode(errors="replace")

    def test_a_cross_site_form_post_is_refused(self):
        # The other site, on another port: a form that posts a SCPI message as soon as it loads.
        target = "http://%s:%d/api/scpi" % (self.host, self.port)
        other = ("<!doctype html><form id=f method=post enctype=text/plain action='%s'>"
                 "<input name='FREQ 5000;*SAV 0;' value=''></form>"
                 "<script>document.getElementById('f').submit()</script>" % target).encode()

        class Evil(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.end_headers()
                self.wfile.write(other)

            def log_message(self, *args):
                pass

        evil = http.server.HTTPServer(("127.0.0.1", 0), Evil)
        threading.Thread(target=evil.serve_forever, daemon=True).start()
        driver = browser()
        try:
            before = len(self.server.set_words())
            driver.get("http://127.0.0.1:%d/" % evil.server_address[1])
            wait_for(driver, lambda d: "/api/scpi" in d.current_url, "the form was not posted")
            self.assertIn("no valid token", driver.find_element(By.TAG_NAME, "body").text)
            time.sleep(0.3)
            self.assertEqual(len(self.server.set_words()), before, "the forged post set the generator")
        finally:
            driver.quit()
            evil.shutdown()

    def test_b_only_the_page_with_its_token_from_its_own_origin_acts(self):
        good = {"X-CSRF-Token": self.token, "X-Page-Id": self.page_id, "Content-Type": "text/plain"}
        own = "http://%s:%d" % (self.host, self.port)
        cases = [
            ("GET", "/api/scpi?FREQ=5000", None, {}, 405),                     # nothing changes through a GET
            ("POST", "/api/scpi", "FREQ 5000", {**good, "X-CSRF-Token": "0" * 32}, 403),
            ("POST", "/api/scpi", "FREQ 5000", {**good, "Origin": "http://evil.example"}, 403),
            ("POST", "/api/scpi", "FREQ 5000", {**good, "X-Page-Id": "<x>"}, 403),
            # A token is its own page's: another page id with it is refused.
            ("POST", "/api/scpi", "FREQ 5000", {**good, "X-Page-Id": "p" + "0" * 31}, 403),
            # A Host that is not the server's: a DNS rebinding, whatever the token.
            ("POST", "/api/scpi", "FREQ 5000", {**good, "Host": "evil.example:%d" % self.port}, 421),
            ("POST", "/api/scpi", "FREQ 5000", {**good, "Host": "127.0.0.1:1"}, 421),
            ("POST", "/", "FREQ 5000", good, 405),
            ("POST", "/api/scpi", "FREQ 5000" + " " * 5000, good, 413),
        ]
        before = len(self.server.set_words())
        for method, path, body, headers, status in cases:
            with self.subTest(method=method, path=path, headers=headers):
                self.assertEqual(self.request(method, path, body, headers)[0], status)
        self.assertEqual(len(self.server.set_words()), before)
        self.assertEqual(self.request("POST", "/api/scpi", "FREQ 5000;FREQ?", {**good, "Origin": own}),
                         (200, exact_hz(word_of(5000)) + "\n"))

    def test_b_a_page_of_another_name_rebound_to_the_server_gets_nothing_and_sets_nothing(self):
        # evil.example resolves to the server, as a DNS rebinding makes it: the page that loads is
        # another site's, and must get no token and drive nothing, even with one it had from elsewhere.
        driver = browser("--host-resolver-rules=MAP evil.example 127.0.0.1")
        try:
            before = len(self.server.set_words())
            driver.get("http://evil.example:%d/" % self.port)
            body = driver.find_element(By.TAG_NAME, "body").text
            self.assertIn("does not answer to that name", body)
            self.assertNotIn("csrf-token", driver.page_source)
            status = driver.execute_async_script(
                "const done = arguments[arguments.length - 1];"
                "fetch('/api/scpi', {method: 'POST', body: 'FREQ 4MHZ', headers: {'X-CSRF-Token': arguments[0],"
                " 'X-Page-Id': arguments[1]}}).then(r => done(r.status), e => done(String(e)));",
                self.token, self.page_id)
            self.assertEqual(status, 421)
            self.assertEqual(len(self.server.set_words()), before, "the rebound page set the generator")
        finally:
            driver.quit()

    def test_c_the_page_allows_no_code_from_elsewhere(self):
        c = http.client.HTTPConnection(self.host, self.port, timeout=5)
        c.request("GET", "/")
        r = c.getresponse()
        r.read()
        policy = r.getheader("Content-Security-Policy")
        self.assertIn("default-src 'none'", policy)
        self.assertIn("script-src 'self'", policy)
        self.assertNotIn("unsafe", policy)
        self.assertEqual(r.getheader("X-Frame-Options"), "DENY")

    def test_d_the_identification_document_names_the_interface_and_the_resources_served(self):
        status, xml = self.request("GET", "/lxi/identification")
        self.assertEqual(status, 200)
        for part in ("<Manufacturer>Ondix</Manufacturer>", "<Model>Ondix-1</Model>", "<SerialNumber>0</SerialNumber>",
                     "<FirmwareRevision>", 'InterfaceName="lo"', "<SubnetMask>255.0.0.0</SubnetMask>",
                     "TCPIP::127.0.0.1::%d::SOCKET" % self.server.port, "<IPAddress>127.0.0.1</IPAddress>",
                     "TCPIP::127.0.0.1::hislip0,%d::INSTR" % self.server.hislip):
            self.assertIn(part, xml)
        self.assertNotIn("inst0", xml, "no VXI-11 resource: it is not served")
        self.assertNotIn("LXIVersion", xml, "no LXI version it was not tested against")
        # The page's welcome block says the same.
        status, page = self.request("GET", "/inst0/")
        self.assertIn("TCPIP::127.0.0.1::hislip0,%d::INSTR" % self.server.hislip, page)
        self.assertIn("<title>Ondix Ondix-1 none (inst0) on ", page)

    def test_e_broken_and_oversized_requests_get_an_answer_and_the_server_serves_on(self):
        import socket
        for raw, status in ((b"NONSENSE\r\n\r\n", b"400"), (b"GET / HTTP/1.1\r\nX: " + b"a" * 20000 + b"\r\n\r\n", b"431"),
                            (b"POST /api/scpi HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n", b"413")):
            with self.subTest(raw=raw[:20]):
                s = socket.create_connection((self.host, self.port), timeout=5)
                s.sendall(raw)
                self.assertIn(b" " + status + b" ", s.recv(200))
                s.close()
        self.assertEqual(self.request("GET", "/api/value?kind=frequency&text=2.5%20MHz"), (200, '{"value":"2500000"}\n'))


    def test_f_requests_sent_together_are_answered_in_order(self):
        import socket
        body = b"*IDN?"
        post = (b"POST /api/scpi HTTP/1.1\r\nHost: %s:%d\r\nX-CSRF-Token: %s\r\nX-Page-Id: %s\r\n"
                b"Content-Length: %d\r\n\r\n%s" % (self.host.encode(), self.port, self.token.encode(),
                                                   self.page_id.encode(), len(body), body))
        value = b"GET /api/value?kind=frequency&text=1k HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
        s = socket.create_connection((self.host, self.port), timeout=5)
        s.sendall(post + value)
        received = read_to_end(s)
        s.close()
        self.assertEqual(received.count(b"HTTP/1.1 200 "), 2, received)
        self.assertLess(received.index(b"Ondix,Ondix-1"), received.index(b'{"value":"1000"}'))

class Flooded(unittest.TestCase):
    """Clients that hold connections: slowloris, and pages that follow the events and never read."""

    def test_slow_and_stalled_clients_of_one_peer_leave_the_page_to_the_others(self):
        import socket
        server = Server(web=True)
        parsed = urllib.parse.urlsplit(server.web)
        host, port = parsed.hostname, parsed.port

        def state_time():
            times = []
            for _ in range(10):
                c = http.client.HTTPConnection(host, port, timeout=5, source_address=("127.0.0.5", 0))
                start = time.perf_counter()
                c.request("GET", "/api/state")
                self.assertEqual(c.getresponse().status, 200)
                times.append(time.perf_counter() - start)
                c.close()
            return sorted(times)[5]

        slow = []
        for _ in range(200):  # a header begun, never ended
            s = socket.create_connection((host, port), source_address=("127.0.0.2", 0))
            s.sendall(b"GET / HTTP/1.1\r\nHo")
            slow.append(s)
        streams = []
        for _ in range(100):  # pages that follow the events and read nothing
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.bind(("127.0.0.3", 0))
            s.connect((host, port))
            s.sendall(b"GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n")
            streams.append(s)
        server.wait_for("web connection from 127.0.0.3", 100)
        during = state_time()
        self.assertLess(during, scpi_test.FROZEN, "a well-behaved client is held behind the others")
        self.assertIn("its place goes to", server.log(), "the idlest of the same peer gave way")
        refused = 0
        for s in streams[-20:]:
            s.settimeout(5)
            try:
                refused += s.recv(200).startswith(b"HTTP/1.1 503")
            except OSError:
                pass
        self.assertGreater(refused, 0, "streams beyond a peer's share are refused")
        # A page of another peer still follows the instrument.
        page = socket.create_connection((host, port), source_address=("127.0.0.6", 0), timeout=5)
        page.sendall(b"GET /inst0/events HTTP/1.1\r\nHost: localhost\r\n\r\n")
        received = b""
        while b"event: state" not in received:
            chunk = page.recv(4096)
            self.assertTrue(chunk, "the stream was closed")
            received += chunk
        for s in slow + streams + [page]:
            s.close()
        server.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
