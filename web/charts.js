// The web interface's charts, drawn with uPlot: the live dashboard, which
// polls dashboard.json every two seconds, and the reports' charts, drawn
// from the tables on their page. Every chart has a table view: the
// dashboard's under "Table" below each chart, the reports' is the table the
// chart is drawn from. Everything from the proxy is put into the page as
// text, never as markup.
(function () {
  'use strict';

  var PALETTE = ['#2b4c6f', '#c0392b', '#27ae60', '#d68910', '#7d3c98', '#138d90', '#7f8c8d'];
  var REFUSAL_CLASSES = ['URL filter', 'blacklist', 'keyword', 'antivirus', 'limits', 'authentication', 'other'];
  var HOUR = 3600;
  var POLL_MS = 2000;
  var TABLE_ROWS = 60;

  function el(tag, attrs, text) {
    var node = document.createElement(tag);
    if (attrs) Object.keys(attrs).forEach(function (k) { node.setAttribute(k, attrs[k]); });
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function pad(n) { return (n < 10 ? '0' : '') + n; }

  function clock(seconds) {
    var d = new Date(seconds * 1000);
    return pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds());
  }

  function fixed(v) {
    var a = Math.abs(v);
    return a >= 100 ? v.toFixed(0) : a >= 10 ? v.toFixed(1) : v.toFixed(2);
  }

  function bytes(v) {
    var units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
    var i = 0;
    while (Math.abs(v) >= 1024 && i < units.length - 1) { v /= 1024; i += 1; }
    return fixed(v) + ' ' + units[i];
  }

  var FORMATS = {
    rate: function (v) { return fixed(v) + '/s'; },
    bytes: function (v) { return bytes(v) + '/s'; },
    percent: function (v) { return fixed(v) + ' %'; },
    count: function (v) { return String(Math.round(v)); },
    mib: function (v) { return fixed(v) + ' MiB'; },
    number: function (v) { return String(v); },
  };

  // An axis tick: as the values, but a whole number without decimals.
  function tick(format, v) {
    if (format === 'bytes') return bytes(v).replace(/\.0+ /, ' ') + '/s';
    if (v === Math.round(v)) return String(v) + ({ rate: '/s', percent: ' %', mib: ' MiB' }[format] || '');
    return formatted(format, v);
  }

  function formatted(format, v) {
    return v === null || v === undefined || isNaN(v) ? '-' : FORMATS[format](v);
  }

  // ---- one chart and its table view ----

  function Chart(parent, spec) {
    this.spec = spec;
    var section = el('section', { 'class': 'chart', id: 'chart-' + spec.id });
    // a report's chart stands above its table, whose caption names it
    if (!spec.bars) section.appendChild(el('h3', null, spec.title));
    this.box = el('div', { 'class': 'plot' });
    section.appendChild(this.box);
    if (spec.tableView) {
      this.details = el('details', { 'class': 'charttable' });
      this.details.appendChild(el('summary', null, 'Table'));
      this.table = el('table', { 'class': 'list', id: 'table-' + spec.id });
      this.details.appendChild(this.table);
      var self = this;
      this.details.addEventListener('toggle', function () { self.renderTable(); });
      section.appendChild(this.details);
    }
    parent.appendChild(section);
    this.plot = null;
    this.data = null;
  }

  Chart.prototype.size = function () {
    return { width: Math.max(220, this.box.clientWidth || 300), height: this.spec.height || 180 };
  };

  Chart.prototype.options = function () {
    var spec = this.spec;
    var format = spec.format;
    var series = [{ label: spec.xLabel || 'time', value: spec.xValue }];
    spec.series.forEach(function (s, i) {
      var colour = PALETTE[i % PALETTE.length];
      var one = { label: s.label, stroke: colour, width: 1.5, value: function (u, v) { return formatted(format, v); } };
      if (spec.bars) {
        one.fill = colour;
        one.paths = uPlot.paths.bars({ size: [0.8 / spec.series.length, 40], align: spec.series.length > 1 ? (i ? 1 : -1) : 0 });
        one.points = { show: false };
      }
      series.push(one);
    });
    var size = this.size();
    var x = spec.bars ? { time: false, range: function (u, min, max) { return [min - 0.5, max + 0.5]; } } : { time: true };
    var yAxis = { values: function (u, splits) { return splits.map(function (v) { return tick(format, v); }); }, size: 70 };
    if (format === 'bytes') {
      var incrs = [];
      [1, 1024, 1048576, 1073741824].forEach(function (unit) {
        [1, 2, 4, 8, 16, 32, 64, 128, 256, 512].forEach(function (n) { incrs.push(n * unit); });
      });
      yAxis.incrs = incrs;
    }
    var timeAxis = {
      values: function (u, splits, axis, space, incr) {
        return splits.map(function (v) { return incr < 60 ? clock(v) : clock(v).slice(0, 5); });
      },
    };
    var axes = [timeAxis, yAxis];
    if (spec.labels) {
      var labels = spec.labels;
      axes[0] = {
        splits: function (u) {
          var widest = labels.reduce(function (w, l) { return Math.max(w, l.length); }, 1) * 8 + 16;
          var step = Math.max(1, Math.ceil(labels.length / Math.max(1, Math.floor(u.bbox.width / devicePixelRatio / widest))));
          var out = [];
          for (var i = 0; i < labels.length; i += step) out.push(i);
          return out;
        },
        values: function (u, splits) { return splits.map(function (i) { return labels[i] || ''; }); },
      };
    }
    return {
      width: size.width,
      height: size.height,
      series: series,
      scales: { x: x, y: spec.range ? { range: spec.range } : { range: function (u, min, max) { return [0, Math.max(max, spec.minMax || 1) * 1.05]; } } },
      axes: axes,
      legend: { live: true },
      cursor: { drag: { x: false, y: false } },
    };
  };

  // data: [x values, series values...]
  Chart.prototype.setData = function (data) {
    this.data = data;
    if (!this.plot) this.plot = new uPlot(this.options(), data, this.box);
    else this.plot.setData(data);
    // without the pointer over it, the legend tells the latest values
    if (this.plot.cursor.left < 0 && data[0].length) this.plot.setLegend({ idx: data[0].length - 1 });
    if (this.details && this.details.open) this.renderTable();
  };

  Chart.prototype.resize = function () {
    if (this.plot) this.plot.setSize(this.size());
  };

  // The newest TABLE_ROWS points, newest first.
  Chart.prototype.renderTable = function () {
    if (!this.table || !this.data) return;
    var spec = this.spec;
    var data = this.data;
    var table = this.table;
    while (table.firstChild) table.removeChild(table.firstChild);
    table.appendChild(el('caption', null, spec.title + ': the last ' + TABLE_ROWS + ' samples, newest first'));
    var body = table.appendChild(el('tbody'));
    var head = el('tr', { 'class': 'listhead' });
    head.appendChild(el('th', null, 'Time'));
    spec.series.forEach(function (s) { head.appendChild(el('th', { 'class': 'num' }, s.label)); });
    body.appendChild(head);
    var n = data[0].length;
    for (var i = n - 1, row = 0; i >= 0 && row < TABLE_ROWS; i -= 1, row += 1) {
      var tr = el('tr', { 'class': row % 2 ? 'listodd' : 'listeven' });
      tr.appendChild(el('td', null, clock(data[0][i])));
      for (var k = 1; k < data.length; k += 1) {
        var v = data[k][i];
        tr.appendChild(el('td', { 'class': 'num', 'data-v': v === null ? '' : String(v) }, formatted(spec.format, v)));
      }
      body.appendChild(tr);
    }
  };

  // ---- the dashboard ----

  var DASHBOARD = [
    { id: 'requests', title: 'Requests per second', format: 'rate',
      series: [{ key: 'requests', label: 'requests' }, { key: 'refused', label: 'refused' }] },
    { id: 'bandwidth', title: 'Bandwidth', format: 'bytes',
      series: [{ key: 'proxy_to_client', label: 'to clients' }, { key: 'client_to_proxy', label: 'from clients' },
        { key: 'server_to_proxy', label: 'from servers' }, { key: 'proxy_to_server', label: 'to servers' }] },
    { id: 'hits', title: 'Cache hit ratio', format: 'percent', range: [0, 100],
      series: [{ key: 'hit_ratio', label: 'answered from the cache' }] },
    { id: 'refusals', title: 'Refusals per second by reason', format: 'rate',
      series: REFUSAL_CLASSES.map(function (c) { return { key: 'refusals.' + c, label: c }; }) },
    { id: 'clients', title: 'Active clients and busy workers', format: 'count',
      series: [{ key: 'clients', label: 'active clients' }, { key: 'workers', label: 'busy workers' }] },
    { id: 'cpu', title: 'CPU of the proxy', format: 'percent', series: [{ key: 'cpu', label: 'CPU (of one core)' }] },
    { id: 'memory', title: 'Memory of the proxy', format: 'mib', series: [{ key: 'memory', label: 'resident' }] },
  ];

  function valuesOf(samples, key) {
    if (key.indexOf('refusals.') === 0) return samples.refusals[key.slice(9)] || [];
    return samples[key] || [];
  }

  function topTable(parent, id, caption, head, rows) {
    var table = document.getElementById(id);
    if (!table) {
      table = el('table', { 'class': 'list', id: id });
      parent.appendChild(el('div', { 'class': 'top' })).appendChild(table);
    }
    while (table.firstChild) table.removeChild(table.firstChild);
    table.appendChild(el('caption', null, caption));
    var body = table.appendChild(el('tbody'));
    var tr = el('tr', { 'class': 'listhead' });
    head.forEach(function (h, i) { tr.appendChild(el('th', i ? { 'class': 'num' } : null, h)); });
    body.appendChild(tr);
    if (!rows.length) {
      var none = el('tr', { 'class': 'listeven' });
      none.appendChild(el('td', { colspan: String(head.length) }, 'none'));
      body.appendChild(none);
    }
    rows.forEach(function (r, i) {
      var row = el('tr', { 'class': i % 2 ? 'listodd' : 'listeven' });
      row.appendChild(el('td', null, r[0]));
      row.appendChild(el('td', { 'class': 'num', 'data-v': String(r[1]) }, String(r[1])));
      body.appendChild(row);
    });
  }

  function dashboard(root) {
    var chartsBox = document.getElementById('charts');
    var topsBox = document.getElementById('tops');
    var status = document.getElementById('dashstatus');
    var users = root.getAttribute('data-users') === '1';
    var source = root.getAttribute('data-source');
    var charts = DASHBOARD.map(function (spec) {
      spec.tableView = true;
      spec.xValue = function (u, v) { return v === null ? '-' : clock(v); };
      return new Chart(chartsBox, spec);
    });
    var store = { t: [], values: {} };
    var since = 0;

    function append(samples) {
      var t = samples.t;
      if (!t.length) return false;
      store.t = store.t.concat(t);
      charts.forEach(function (chart) {
        chart.spec.series.forEach(function (s) {
          store.values[s.key] = (store.values[s.key] || []).concat(valuesOf(samples, s.key));
        });
      });
      var keep = 0;
      var last = store.t[store.t.length - 1];
      while (keep < store.t.length && store.t[keep] < last - HOUR) keep += 1;
      if (keep) {
        store.t = store.t.slice(keep);
        Object.keys(store.values).forEach(function (k) { store.values[k] = store.values[k].slice(keep); });
      }
      return true;
    }

    function draw() {
      charts.forEach(function (chart) {
        var data = [store.t];
        chart.spec.series.forEach(function (s) { data.push(store.values[s.key]); });
        chart.setData(data);
      });
    }

    function tops(top) {
      var minutes = Math.max(1, Math.round(top.seconds / 60));
      var window = ', last ' + minutes + (minutes === 1 ? ' minute' : ' minutes');
      topTable(topsBox, 'top-hosts', 'Top hosts' + window, ['Host', 'Requests'], top.hosts);
      if (users) topTable(topsBox, 'top-users', 'Top users' + window, ['User', 'Requests'], top.users || []);
      topTable(topsBox, 'top-categories', 'Blacklist categories refused' + window, ['Category', 'Refused'],
        top.categories);
    }

    function poll() {
      fetch(source + '?since=' + since, { cache: 'no-store', credentials: 'same-origin' })
        .then(function (response) {
          if (!response.ok) throw new Error('the proxy answered ' + response.status);
          return response.json();
        })
        .then(function (data) {
          since = data.now;
          if (append(data.samples)) draw();
          tops(data.top);
          status.textContent = 'The last hour, one sample a second; updated ' + clock(Date.now() / 1000) + '.';
          status.className = 'dashnote';
        })
        .catch(function (error) {
          status.textContent = 'No figures from the proxy (' + error.message + '); trying again.';
          status.className = 'dashnote dashfail';
        })
        .then(function () { setTimeout(poll, POLL_MS); });
    }

    window.addEventListener('resize', function () { charts.forEach(function (c) { c.resize(); }); });
    poll();
  }

  // ---- the reports: a chart over a table's columns ----

  function reportChart(table) {
    var columns = table.getAttribute('data-chart').split(',').map(Number);
    var head = table.querySelectorAll('tr.listhead th');
    var rows = table.querySelectorAll('tr.listeven, tr.listodd');
    var labels = [];
    var data = [[]];
    columns.forEach(function () { data.push([]); });
    Array.prototype.forEach.call(rows, function (row, i) {
      var cells = row.querySelectorAll('td');
      if (cells.length < head.length) return;
      labels.push(cells[0].textContent);
      data[0].push(i);
      columns.forEach(function (c, k) { data[k + 1].push(Number(cells[c].getAttribute('data-v'))); });
    });
    if (!labels.length) return;
    var box = el('div', { 'class': 'reportchart' });
    var folded = table.closest('details') || table;
    folded.parentNode.insertBefore(box, folded);
    var spec = {
      id: table.id, title: table.querySelector('caption').firstChild.textContent.trim(), format: 'number', bars: true,
      labels: labels, height: 200,
      xLabel: head[0].textContent, xValue: function (u, v) { return v === null ? '-' : labels[v]; },
      series: columns.map(function (c) { return { label: head[c].textContent }; }),
    };
    var chart = new Chart(box, spec);
    chart.setData(data);
    window.addEventListener('resize', function () { chart.resize(); });
  }

  function start() {
    var root = document.getElementById('dashboard');
    if (root) dashboard(root);
    Array.prototype.forEach.call(document.querySelectorAll('table.report[data-chart]'), reportChart);
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
}());
