-- wrk: every request asks the link registry for its links.
wrk.method = "POST"
wrk.body = '{"command":"linkStatus"}'
wrk.headers["Content-Type"] = "application/json"
